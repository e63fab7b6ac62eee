// Test helper, part of CrashStates: runs a workload under strace and turns its log into the
// changes below the traced folder. It follows each process's descriptors (shared by threads,
// copied by fork, closed at exec when so flagged), their offsets, and the names below the folder.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "Support/CrashCalls.h"
#include "Support/CrashStates.h"
#include "Support/TempFolder.h"

namespace TestSupport::CrashStates {
namespace {

// The calls traced: everything that changes files, names or descriptors, and what moves an
// offset.
const char* const TracedCalls =
    "trace=open,openat,openat2,creat,write,pwrite64,writev,pwritev,pwritev2,read,readv,lseek,"
    "ftruncate,truncate,fallocate,rename,renameat,renameat2,link,linkat,symlink,symlinkat,unlink,"
    "unlinkat,rmdir,mkdir,mkdirat,fsync,fdatasync,sync,syncfs,close,close_range,dup,dup2,dup3,"
    "fcntl,chdir,fchdir,clone,clone3,fork,vfork,execve,mmap,copy_file_range,sendfile,splice";

// The longest write strace prints whole; a longer one is refused.
constexpr long LongestString = 16 * 1024 * 1024;

// ---- reading strace's text ----

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A quoted text at `at` (at the quote), decoded; `truncated` when strace cut it ("..." after).
bool DecodeString(const std::string& text, size_t& at, std::string& out, bool& truncated)
{
    // The decoded bytes are appended to `out`, not assigned, so IovecBytes can gather several
    // elements in one string. On success `at` stands just past the closing quote, or past the
    // three dots when they follow. On failure `out` and `at` may already have moved, so a caller
    // must not go on from them.
    if (at >= text.size() || text[at] != '"')
        return false;
    ++at;
    while (at < text.size() && text[at] != '"') {
        char c = text[at++];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (at >= text.size())
            return false;
        c = text[at++];
        switch (c) {
        case 'x': {
            // Exactly two digits are taken, so `\x41` followed by a literal 1 gives the letter A
            // and then 1. A text that ends inside the pair, or holds a character HexDigit answers
            // -1 for, fails the whole decoding.
            if (at + 1 >= text.size() || HexDigit(text[at]) < 0 || HexDigit(text[at + 1]) < 0)
                return false;
            out.push_back(static_cast<char>(HexDigit(text[at]) * 16 + HexDigit(text[at + 1])));
            at += 2;
            break;
        }
        default: {
            // A named escape (letter, then what it stands for), an octal one, or the character.
            static constexpr char kNamed[] = "n\nt\tr\rv\vf\f";
            const char* named = strchr(kNamed, c);
            // The letters of the named escapes sit at even indexes and their values right behind
            // them. The parity test keeps a value from being taken for a letter. The zero test is
            // needed because strchr also finds the terminator of `kNamed`, after which `named[1]`
            // would lie outside the array.
            if (c != '\0' && named != nullptr && (named - kNamed) % 2 == 0) {
                out.push_back(named[1]);
            } else if (c >= '0' && c <= '7') {
                int value = c - '0';
                // At most two more octal digits follow the first, three in all, and the run stops
                // at the first other character. So `\12` gives 1 * 8 + 2 = 10, a newline, and `\0`
                // before a quote gives a zero byte.
                for (int i = 0; i < 2 && at < text.size() && text[at] >= '0' && text[at] <= '7';
                     ++i)
                    value = value * 8 + (text[at++] - '0');
                out.push_back(static_cast<char>(value));
            } else {
                out.push_back(c);
            }
        }
        }
    }
    if (at >= text.size())
        return false;
    ++at;
    // The dots stand outside the quotes, so data that itself ends in three dots does not count as
    // truncated. At the end of the text compare sees fewer characters and answers unequal, which
    // is the untruncated case.
    truncated = text.compare(at, 3, "...") == 0;
    if (truncated)
        at += 3;
    return true;
}

// Splits "a, b, [c, d], {e=f}" at its top-level commas.
std::vector<std::string> SplitTop(const std::string& text)
{
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    bool quoted = false;
    // Depth and quoting are tracked together, so a comma inside a string, an array or a structure
    // stays in its part. `3, [{a, b}], 2` gives three parts: `3`, `[{a, b}]` and `2`. Quotes,
    // brackets and escapes are kept as they were, because the callers decode or search the parts
    // later.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            current.push_back(c);
            // The escaped character is copied with its backslash in one step, so `\"` inside a
            // string does not end it.
            if (c == '\\' && i + 1 < text.size())
                current.push_back(text[++i]);
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '(' || c == '[' || c == '{')
            ++depth;
        else if (c == ')' || c == ']' || c == '}')
            --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(current);
            current.clear();
            if (i + 1 < text.size() && text[i + 1] == ' ')
                ++i;
            continue;
        }
        current.push_back(c);
    }
    // An empty text gives no parts at all, so a call without arguments has an empty argument list.
    // After a comma the last part is added even when it is empty, which keeps the positions of the
    // arguments right.
    if (!current.empty() || !parts.empty())
        parts.push_back(current);
    return parts;
}

// The call as a reader wants it in a report: quoted texts decoded, long ones cut.
std::string Readable(const std::string& body)
{
    std::string out;
    for (size_t i = 0; i < body.size();) {
        if (body[i] != '"') {
            out.push_back(body[i++]);
            continue;
        }
        std::string text;
        bool truncated = false;
        size_t at = i;
        // A text that cannot be decoded is copied raw to the end. The result is meant for reports
        // and for searches on flags, so a rough text serves better than none.
        if (!DecodeString(body, at, text, truncated)) {
            out.append(body, i, std::string::npos);
            break;
        }
        out.push_back('"');
        // The cut is made after 48 decoded bytes, not 48 characters of output: a byte that is not
        // printable takes four characters here. Quotes and backslashes are also written in hex, so
        // the first plain quote after the opening one ends the text.
        for (size_t n = 0; n < text.size() && n < 48; ++n) {
            const unsigned char c = static_cast<unsigned char>(text[n]);
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                out.push_back(static_cast<char>(c));
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
        out += text.size() > 48 ? "\"..." : "\"";
        i = at;
    }
    return out;
}

// One whole call from the log, after its two halves were joined if it was interrupted. `args` hold
// the raw, still escaped arguments and `text` the decoded, shortened form. Bytes and paths must
// therefore come from `args`, since `text` may have lost part of them.
struct Line
{
    long pid = 0;
    std::string name;
    std::vector<std::string> args;
    long long result = 0;
    bool failed = false; // -1 with an errno, or no result
    std::string text;
};

// "name(args) = result ..." after the pid; false for lines that are no call.
bool ParseCall(long pid, const std::string& body, Line& line)
{
    // The name is what stands before the first bracket. The closing bracket is then found by
    // counting depth outside strings, so brackets in written data or in nested structures do not
    // end the argument list early. When no closing bracket is found the line is not treated as a
    // call.
    const size_t open = body.find('(');
    if (open == std::string::npos || open == 0)
        return false;
    line.pid = pid;
    line.name = body.substr(0, open);
    line.text = Readable(body);
    int depth = 0;
    bool quoted = false;
    size_t close = std::string::npos;
    for (size_t i = open; i < body.size() && close == std::string::npos; ++i) {
        const char c = body[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0)
                close = i;
        }
    }
    if (close == std::string::npos)
        return false;
    line.args = SplitTop(body.substr(open + 1, close - open - 1));
    // The search starts at the closing bracket, so an equals sign inside an argument cannot be
    // taken for the result. A call without a result never came back in the log; it is kept but
    // counts as failed, and so changes nothing in the model.
    const size_t equals = body.find(" = ", close);
    if (equals == std::string::npos) {
        line.failed = true;
        return true;
    }
    const std::string result = body.substr(equals + 3);
    if (result.empty() || result[0] == '?' || result[0] == '-') {
        line.failed = true;
        line.result = -1;
        return true;
    }
    // Base 0 lets one conversion read both decimal counts and hexadecimal addresses such as the
    // one mmap returns. It stops at the first character that is no digit, so text after the number
    // does no harm.
    line.result = strtoll(result.c_str(), nullptr, 0);
    return true;
}

// Compares whole pieces between the bars and not substrings. `O_SYNC` is thus not found inside a
// longer name that contains it, and an empty list has no flags.
bool HasFlag(const std::string& flags, const char* flag)
{
    for (const std::string& part : [&] {
             std::vector<std::string> parts;
             std::stringstream in(flags);
             for (std::string piece; std::getline(in, piece, '|');)
                 parts.push_back(piece);
             return parts;
         }())
        if (part == flag)
            return true;
    return false;
}

// Works on the text alone and asks the file system nothing, so a symbolic link in the path stays
// as written. `/a/./b//../c` becomes `/a/c`, and a `..` at the top is dropped. The result starts
// with a slash and, unless it is `/` itself, does not end with one; the prefix test in Resolve
// relies on that.
std::string Normalise(const std::string& path)
{
    std::vector<std::string> parts;
    std::stringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// ---- the model of the workload's processes and the folder's names ----

struct Description
{
    Node node = 0; // 0: not below the folder
    // Kept for files and folders outside the traced folder too, because a later openat or fchdir
    // may start from this descriptor and lead back inside.
    std::string path;
    // The offset and the append flag belong to the open file and not to the descriptor number.
    // Duplicated and inherited descriptors point to the same Description, so a write through one
    // moves the position of the others, as POSIX asks.
    uint64_t offset = 0;
    bool append = false;
    bool sync = false;
    bool folder = false;
};

// The descriptors of one process, or of several that share them. The close-on-exec mark is held
// beside the map and not in Description, because it belongs to the number: two duplicates of one
// open file may differ in it.
struct Table
{
    std::map<int, std::shared_ptr<Description>> fds;
    std::set<int> cloexec;
};

// `table` is a pointer so that processes cloned with shared descriptors see each other's opens and
// closes. Copying the pointer shares the table; copying what it points to gives a separate one.
struct Process
{
    std::shared_ptr<Table> table;
    std::string cwd;
};

// Replays the calls in log order and keeps the state needed to understand the next one: the
// descriptors and working folder per process, and the names and sizes below the folder. Line is
// fed one call at a time and adds what changed to the caller's vector. The order matters, since a
// name or number means whatever the calls before it made it mean. After Line returns false the
// replay must stop.
class Parser
{
public:
    Parser(const std::string& root, const std::string& folder, const Call& start,
           std::vector<Call>& calls)
        : m_calls(calls), m_folder(folder)
    {
        m_roots.push_back(Normalise(root));
        // The workload may name the folder as it was given or with its symbolic links resolved,
        // for instance when it builds paths from getcwd. Both spellings are kept as roots, and the
        // second is left out when it is the same.
        char real[PATH_MAX];
        if (realpath(root.c_str(), real) != nullptr && Normalise(real) != m_roots[0])
            m_roots.push_back(Normalise(real));
        for (const auto& [node, isFolder] : start.made) {
            m_folders[node] = isFolder;
            // New nodes are numbered above the ones found at the start. A number is not given out
            // again after a removal, so it stands for one file or folder through the whole
            // recording.
            m_next = std::max(m_next, node + 1);
        }
        for (const auto& [node, content] : start.contents)
            m_sizes[node] = content.size();
        for (const Call::Entry& entry : start.entries)
            m_names[{entry.folder, entry.name}] = entry.node;
        // The mask can only be read by setting it, so it is set to some value and put back at
        // once. For that moment it holds for the whole process, so no other thread should be
        // making files while a Parser is built.
        m_umask = umask(022);
        umask(m_umask);
    }

    bool Line(const ::TestSupport::CrashStates::Line& line, std::string& error);
    // A clone in flight (its child may log before it returns), and its end.
    void CloneStarted(long pid, bool share) { m_pendingShare[pid] = share; }
    void CloneEnded(long pid) { m_pendingShare.erase(pid); }

private:
    struct Resolved
    {
        // Three outcomes matter to callers. `inside` false means the path is not the model's
        // concern. `inside` with a folder but node 0 is a free name in a known folder. `inside`
        // with folder 0 is either the root itself, when node is RootNode, or a path that could not
        // be followed.
        bool inside = false;
        Node folder = 0; // the folder holding the last component
        std::string name;
        Node node = 0; // 0: no such entry
        std::string path;
    };

    Process& ProcessOf(long pid);
    std::shared_ptr<Description> Fd(long pid, const std::string& arg);
    Resolved Resolve(long pid, const std::string& dirArg, const std::string& pathArg);
    bool Open(const ::TestSupport::CrashStates::Line& line, const std::string& dirArg,
              const std::string& pathArg, const std::string& flags, const std::string& mode,
              std::string& error);
    void Emit(Call call) { m_calls.push_back(std::move(call)); }
    void Names(const std::string& text, std::vector<Call::Entry> entries,
               std::vector<std::pair<Node, bool>> made = {}, unsigned mode = 0);
    void Write(const std::string& text, Node node, uint64_t offset, const std::string& bytes,
               bool sync);
    void Resize(const std::string& text, Node node, uint64_t size);

    std::vector<Call>& m_calls;
    std::vector<std::string> m_roots;
    std::string m_folder;
    std::map<long, Process> m_processes;
    // Keyed by the node of the holding folder and not by a full path. Renaming a folder therefore
    // changes one entry, and everything below it moves along without being touched.
    std::map<std::pair<Node, std::string>, Node> m_names;
    std::map<Node, bool> m_folders;
    // The size after the calls seen so far. Appending writes take their position from it, so each
    // change of a file's length has to go through here.
    std::map<Node, uint64_t> m_sizes;
    Node m_next = RootNode + 1;
    long m_first = 0;
    unsigned m_umask = 022; // the workload's, inherited from this process

    // Sharing of a clone whose child may log before the clone returns.
    std::map<long, bool> m_pendingShare;
};

Process& Parser::ProcessOf(long pid)
{
    auto found = m_processes.find(pid);
    if (found != m_processes.end())
        return found->second;
    // The first process seen is the one strace started: it gets an empty table and the working
    // folder handed to the constructor. A later unknown one inherits from a parent, sharing the
    // table or copying it. The copy still points to the same Descriptions, so offsets stay common
    // to parent and child.
    Process process;
    if (m_processes.empty()) {
        m_first = pid;
        process.table = std::make_shared<Table>();
        process.cwd = m_folder;
    } else {
        // A child that logs before its parent's clone returned: take the parent of a clone
        // still running, else the first process.
        long parent = m_first;
        bool share = false;
        if (!m_pendingShare.empty()) {
            parent = m_pendingShare.begin()->first;
            share = m_pendingShare.begin()->second;
        }
        Process& from = m_processes[parent];
        process.table = share ? from.table : std::make_shared<Table>(*from.table);
        process.cwd = from.cwd;
    }
    return m_processes[pid] = process;
}

std::shared_ptr<Description> Parser::Fd(long pid, const std::string& arg)
{
    Table& table = *ProcessOf(pid).table;
    // atoi turns a word such as `AT_FDCWD` into 0, which would name standard input. Callers have
    // to sort that word out first, as Resolve does. A null answer means the descriptor was not
    // opened in a way the log showed, for example one inherited from outside.
    const auto found = table.fds.find(atoi(arg.c_str()));
    return found == table.fds.end() ? nullptr : found->second;
}

Parser::Resolved Parser::Resolve(long pid, const std::string& dirArg, const std::string& pathArg)
{
    Resolved resolved;
    std::string path;
    bool truncated = false;
    size_t at = 0;
    if (!DecodeString(pathArg, at, path, truncated))
        return resolved;
    // A relative path starts at the working folder, or at the folder behind `dirArg` when one is
    // given; an absolute path ignores both. When the descriptor is unknown the base is empty and
    // the path is read as if it began at the top.
    if (path.empty() || path[0] != '/') {
        std::string base = ProcessOf(pid).cwd;
        if (!dirArg.empty() && dirArg != "AT_FDCWD") {
            const auto description = Fd(pid, dirArg);
            base = description ? description->path : "";
        }
        path = base + "/" + path;
    }
    resolved.path = Normalise(path);
    for (const std::string& root : m_roots) {
        // The character after the prefix must be a slash or the end. With the root `/tmp/a`, the
        // path `/tmp/a/x` is inside and `/tmp/ab` is not.
        if (resolved.path.compare(0, root.size(), root) != 0 ||
            (resolved.path.size() > root.size() && resolved.path[root.size()] != '/'))
            continue;
        resolved.inside = true;
        Node node = RootNode;
        Node folder = 0;
        std::string name;
        std::stringstream in(resolved.path.substr(root.size()));
        // Walks down from the root one name at a time, with `folder` one step behind `node`. For
        // `x/y` where `x` exists and `y` does not, the walk ends with `folder` at x and `node` 0,
        // which is what a creation needs. When `x` is missing too, the second step finds node 0,
        // clears `folder` and stops.
        for (std::string part; std::getline(in, part, '/');) {
            if (part.empty())
                continue;
            if (node == 0) { // a component below a missing one
                folder = 0;
                break;
            }
            folder = node;
            name = part;
            const auto found = m_names.find({node, part});
            node = found == m_names.end() ? 0 : found->second;
        }
        resolved.folder = folder;
        resolved.name = name;
        resolved.node = node;
        return resolved;
    }
    return resolved;
}

void Parser::Names(const std::string& text, std::vector<Call::Entry> entries,
                   std::vector<std::pair<Node, bool>> made, unsigned mode)
{
    // The parser's own view is updated before the call is recorded, so the next path resolves
    // against the new names. An entry with node 0 removes its name. Sizes and kinds of a removed
    // node are kept, because a descriptor may still be open on it and go on writing. All entries
    // of one call go into one record, which keeps a rename's removal and its new name together.
    for (const Call::Entry& entry : entries) {
        if (entry.node == 0)
            m_names.erase({entry.folder, entry.name});
        else
            m_names[{entry.folder, entry.name}] = entry.node;
    }
    Call call;
    call.kind = Call::Names;
    call.text = text;
    call.entries = std::move(entries);
    for (const auto& [node, folder] : made)
        call.modes.emplace_back(node, mode & ~m_umask);
    call.made = std::move(made);
    Emit(std::move(call));
}

void Parser::Write(const std::string& text, Node node, uint64_t offset, const std::string& bytes,
                   bool sync)
{
    Call call;
    call.kind = Call::Data;
    call.text = text;
    call.node = node;
    call.dataKind = Call::Write;
    call.offset = offset;
    call.bytes = bytes;
    // A write inside the file leaves the size as it is, and one past the end grows it: 4 bytes at
    // offset 8 of a 10 byte file give 12.
    m_sizes[node] = std::max(m_sizes[node], offset + bytes.size());
    Emit(std::move(call));
    // A file opened for synchronous writing has its data on disk when the write returns. That is
    // expressed as a second record, a sync of the same file right after the data, so whoever reads
    // the calls needs no special case for such files.
    if (sync) {
        Call synced;
        synced.kind = Call::SyncFile;
        synced.text = text;
        synced.node = node;
        Emit(std::move(synced));
    }
}

void Parser::Resize(const std::string& text, Node node, uint64_t size)
{
    Call call;
    call.kind = Call::Data;
    call.text = text;
    call.node = node;
    call.dataKind = Call::Truncate;
    call.offset = size;
    m_sizes[node] = size;
    Emit(std::move(call));
}

bool Parser::Open(const ::TestSupport::CrashStates::Line& line, const std::string& dirArg,
                  const std::string& pathArg, const std::string& flags, const std::string& mode,
                  std::string& error)
{
    Process& process = ProcessOf(line.pid);
    // A description is made for paths outside the folder as well, with node 0. Without it a reused
    // descriptor number would still point to the file it named before, and writes to a foreign
    // file would be booked on one below the folder.
    auto description = std::make_shared<Description>();
    const Resolved resolved = Resolve(line.pid, dirArg, pathArg);
    description->path = resolved.path;
    if (resolved.inside) {
        if (HasFlag(flags, "O_TMPFILE") || HasFlag(flags, "__O_TMPFILE")) {
            error = "an unnamed file below the folder is not modelled: " + line.text;
            return false;
        }
        // The open succeeded, so the path exists for the kernel. If the model misses a folder on
        // the way, its names no longer match the disk, and going on would yield states that never
        // could be. The root itself has no holding folder and is let through.
        if (resolved.folder == 0 && resolved.node != RootNode) {
            error = "a path below the folder that the model cannot follow: " + line.text;
            return false;
        }
        Node node = resolved.node;
        // Failed calls do not get here, so an opened name the model does not know must have been
        // created by this call. The new file is empty, hence no truncation is recorded for it even
        // when `O_TRUNC` was given.
        if (node == 0) {
            node = m_next++;
            m_folders[node] = false;
            m_sizes[node] = 0;
            Names(line.text, {{resolved.folder, resolved.name, node}}, {{node, false}},
                  static_cast<unsigned>(strtoul(mode.c_str(), nullptr, 8)));
        } else if (!m_folders[node] && HasFlag(flags, "O_TRUNC") &&
                   (HasFlag(flags, "O_WRONLY") || HasFlag(flags, "O_RDWR"))) {
            Resize(line.text, node, 0);
        }
        description->node = node;
        description->folder = m_folders[node];
        description->append = HasFlag(flags, "O_APPEND");
        description->sync = HasFlag(flags, "O_SYNC") || HasFlag(flags, "O_DSYNC");
    }
    const int fd = static_cast<int>(line.result);
    process.table->fds[fd] = description;
    // Both cases are written out because the number may be used again: a mark left from an earlier
    // file would make the next exec drop a descriptor that in truth stays open.
    if (HasFlag(flags, "O_CLOEXEC"))
        process.table->cloexec.insert(fd);
    else
        process.table->cloexec.erase(fd);
    return true;
}

// The bytes of a writev/pwritev array, cut to the count written.
std::string IovecBytes(const std::string& array, size_t written, bool& ok)
{
    std::string bytes;
    ok = true;
    if (array.size() < 2 || array.front() != '[') {
        ok = false;
        return bytes;
    }
    // Elements are joined in order and then cut to the count the call returned, because a vector
    // write may stop in the middle of an element. With `abc` and `de` and 4 bytes written the
    // result is `abcd`. Fewer bytes than were written means the log does not hold them, and `ok`
    // turns false.
    for (const std::string& element : SplitTop(array.substr(1, array.size() - 2))) {
        const size_t base = element.find("iov_base=");
        if (base == std::string::npos)
            continue;
        size_t at = base + 9;
        bool truncated = false;
        if (element.compare(at, 1, "\"") != 0)
            continue; // NULL or an address: nothing printed, nothing written
        if (!DecodeString(element, at, bytes, truncated) || truncated) {
            ok = false;
            return bytes;
        }
    }
    if (bytes.size() < written)
        ok = false;
    bytes.resize(std::min(bytes.size(), written));
    return bytes;
}

bool Parser::Line(const ::TestSupport::CrashStates::Line& line, std::string& error)
{
    const std::string& name = line.name;
    const std::vector<std::string>& a = line.args;
    // This reference stays good while a clone adds another process below, since inserting into a
    // std::map moves no element. With a container that moves its elements it would dangle.
    Process& process = ProcessOf(line.pid);
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
    auto refuse = [&](const std::string& why) {
        error = why + ": " + line.text;
        return false;
    };

    // Has to come before failed calls are dropped, because a mark is a write that fails on
    // purpose. The label comes from the raw argument, so one longer than the report's cut is still
    // whole.
    if (name == "write" && arg(0) == "-1") { // a mark
        std::string label;
        bool truncated = false;
        size_t at = 0;
        DecodeString(arg(1), at, label, truncated);
        Call call;
        call.kind = Call::Mark;
        call.text = line.text;
        call.label = label;
        Emit(std::move(call));
        return true;
    }
    if (name == "clone" || name == "clone3" || name == "fork" || name == "vfork") {
        const bool share = line.text.find("CLONE_FILES") != std::string::npos;
        if (line.failed)
            return true;
        const long child = static_cast<long>(line.result);
        // The child may already be known, when ProcessOf met it before the clone returned. Its
        // entry is then left alone, because it may have opened or closed descriptors since, and a
        // fresh copy of the parent's would undo that.
        if (!m_processes.count(child)) {
            Process copy;
            copy.table = share ? process.table : std::make_shared<Table>(*process.table);
            copy.cwd = process.cwd;
            m_processes[child] = copy;
        }
        return true;
    }
    if (line.failed)
        return true;

    if (name == "open" || name == "openat" || name == "creat" || name == "openat2") {
        if (name == "open")
            return Open(line, "", arg(0), arg(1), arg(2), error);
        if (name == "creat")
            return Open(line, "", arg(0), "O_WRONLY|O_CREAT|O_TRUNC", arg(1), error);
        if (name == "openat")
            return Open(line, arg(0), arg(1), arg(2), arg(3), error);
        const std::string how = arg(2);
        // The structure reads like `{flags=O_RDWR|O_CREAT, mode=0600, resolve=0}`. The flags run
        // from behind `flags=` to the next comma or brace. The mode needs no such cut, since its
        // octal conversion in Open stops at the first character that is no digit.
        const size_t flags = how.find("flags=");
        std::string list = flags == std::string::npos ? "" : how.substr(flags + 6);
        list = list.substr(0, list.find_first_of(",}"));
        const size_t modeAt = how.find("mode=");
        const std::string mode = modeAt == std::string::npos ? "0" : how.substr(modeAt + 5);
        return Open(line, arg(0), arg(1), list, mode, error);
    }
    if (name == "execve") {
        // A new table is made instead of changing the old one, because an exec ends the sharing:
        // processes that shared these descriptors keep theirs open. A failed exec was dropped
        // above and closes nothing.
        auto table = std::make_shared<Table>(*process.table);
        for (int fd : table->cloexec)
            table->fds.erase(fd);
        table->cloexec.clear();
        process.table = table;
        return true;
    }
    if (name == "chdir") {
        std::string path;
        bool truncated = false;
        size_t at = 0;
        DecodeString(arg(0), at, path, truncated);
        process.cwd = Normalise(path[0] == '/' ? path : process.cwd + "/" + path);
        return true;
    }
    if (name == "fchdir") {
        if (const auto description = Fd(line.pid, arg(0)))
            process.cwd = description->path;
        return true;
    }
    if (name == "close") {
        process.table->fds.erase(atoi(arg(0).c_str()));
        process.table->cloexec.erase(atoi(arg(0).c_str()));
        return true;
    }
    if (name == "close_range") {
        const unsigned long first = strtoul(arg(0).c_str(), nullptr, 0);
        const unsigned long last = strtoul(arg(1).c_str(), nullptr, 0);
        const bool onlyFlag = arg(2).find("CLOSE_RANGE_CLOEXEC") != std::string::npos;
        // The range includes both ends and may reach far past the highest open number, so the loop
        // goes over the open descriptors and not over the range. The erasing branch takes the next
        // position from erase, since the erased one is no longer valid.
        for (auto it = process.table->fds.begin(); it != process.table->fds.end();) {
            const unsigned long fd = static_cast<unsigned long>(it->first);
            if (fd < first || fd > last) {
                ++it;
            } else if (onlyFlag) {
                process.table->cloexec.insert(it->first);
                ++it;
            } else {
                process.table->cloexec.erase(it->first);
                it = process.table->fds.erase(it);
            }
        }
        return true;
    }
    // The prefix takes in `F_DUPFD` and `F_DUPFD_CLOEXEC`, so this has to stand before the general
    // fcntl branch. The new number gets the same Description and not a copy, which keeps the
    // offset common. If the source is not followed, whatever the new number named before is
    // forgotten.
    if (name == "dup" || name == "dup2" || name == "dup3" ||
        (name == "fcntl" && arg(1).rfind("F_DUPFD", 0) == 0)) {
        const auto description = Fd(line.pid, arg(0));
        const int fd = static_cast<int>(line.result);
        if (description)
            process.table->fds[fd] = description;
        else
            process.table->fds.erase(fd);
        if ((name == "dup3" && arg(2).find("O_CLOEXEC") != std::string::npos) ||
            arg(1) == "F_DUPFD_CLOEXEC")
            process.table->cloexec.insert(fd);
        else
            process.table->cloexec.erase(fd);
        return true;
    }
    if (name == "fcntl") {
        const auto description = Fd(line.pid, arg(0));
        const int fd = atoi(arg(0).c_str());
        if (arg(1) == "F_SETFD") {
            if (arg(2).find("FD_CLOEXEC") != std::string::npos)
                process.table->cloexec.insert(fd);
            else
                process.table->cloexec.erase(fd);
        } else if (arg(1) == "F_SETFL" && description) {
            description->append = HasFlag(arg(2), "O_APPEND");
        }
        return true;
    }

    // Calls on a descriptor: below the folder or not.
    if (name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev" ||
        name == "pwritev2" || name == "read" || name == "readv" || name == "lseek" ||
        name == "ftruncate" || name == "fallocate" || name == "fsync" || name == "fdatasync" ||
        name == "syncfs" || name == "mmap" || name == "copy_file_range" || name == "sendfile" ||
        name == "splice") {
        // Picks the descriptor that is changed, which for a copy is the target: the third argument
        // of copy_file_range and splice, the first of sendfile. A copy out of a file below the
        // folder to somewhere else is thus let through. For mmap the descriptor is the fifth.
        const size_t fdArg = name == "mmap"                                    ? 4
                             : (name == "copy_file_range" || name == "splice") ? 2
                             : name == "sendfile"                              ? 0
                                                                               : 0;
        const auto description = Fd(line.pid, arg(fdArg));
        // Decided before the test on the node, because a syncfs may be made on a descriptor that
        // is not below the folder, and it still counts as a full sync.
        if (name == "syncfs") {
            Call call;
            call.kind = Call::SyncAll;
            call.text = line.text;
            Emit(std::move(call));
            return true;
        }
        // Descriptors the parser does not know and those outside the folder end here. An anonymous
        // mapping, which has -1 as its descriptor, does too.
        if (!description || description->node == 0)
            return true;
        Description& d = *description;
        const uint64_t count = static_cast<uint64_t>(line.result);
        if (name == "read" || name == "readv") {
            d.offset += count;
        } else if (name == "lseek") {
            d.offset = count;
        } else if (name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev" ||
                   name == "pwritev2") {
            const bool vector = name != "write" && name != "pwrite64";
            bool ok = true;
            std::string bytes;
            if (vector) {
                bytes = IovecBytes(arg(1), count, ok);
            } else {
                bool truncated = false;
                size_t at = 0;
                // The count returned may be less than the count asked for, so the bytes are cut to
                // what was written. Having fewer bytes than were written means strace shortened
                // the string, and the call is refused rather than modelled with wrong content.
                ok = DecodeString(arg(1), at, bytes, truncated) && bytes.size() >= count;
                bytes.resize(std::min<size_t>(bytes.size(), count));
            }
            if (!ok)
                return refuse("a write whose bytes the log does not hold whole");
            // The positioned ones leave the offset alone.
            uint64_t offset = d.offset;
            if (name != "write" && name != "writev") {
                offset = strtoull(arg(3).c_str(), nullptr, 0);
            } else {
                // An appending write goes to the end of the file wherever the offset stood, and
                // leaves the offset behind what it wrote. With a size of 10 and 4 bytes written,
                // the data lands at 10 and the offset becomes 14.
                if (d.append)
                    offset = m_sizes[d.node];
                d.offset = offset + count;
            }
            Write(line.text, d.node, offset, bytes, d.sync);
        } else if (name == "ftruncate") {
            Resize(line.text, d.node, strtoull(arg(1).c_str(), nullptr, 0));
        } else if (name == "fallocate") {
            const std::string& mode = arg(1);
            const uint64_t offset = strtoull(arg(2).c_str(), nullptr, 0);
            const uint64_t length = strtoull(arg(3).c_str(), nullptr, 0);
            const bool keep = mode.find("FALLOC_FL_KEEP_SIZE") != std::string::npos;
            const bool zero = mode.find("FALLOC_FL_PUNCH_HOLE") != std::string::npos ||
                              mode.find("FALLOC_FL_ZERO_RANGE") != std::string::npos;
            // Reserving space without changing the size alters nothing a reader could see, so
            // there is nothing to record.
            if (!zero && keep)
                return true;
            Call call;
            call.kind = Call::Data;
            call.text = line.text;
            call.node = d.node;
            call.dataKind = Call::Zero;
            call.offset = offset;
            call.length = length;
            call.grow = !keep;
            if (zero || offset + length > m_sizes[d.node]) {
                if (!keep)
                    m_sizes[d.node] = std::max(m_sizes[d.node], offset + length);
                Emit(std::move(call));
            }
        } else if (name == "fsync" || name == "fdatasync") {
            Call call;
            // A folder's sync and a file's sync are recorded as different kinds, because the
            // models draw different conclusions from them: a folder's commits names, not file
            // data.
            call.kind = d.folder ? Call::SyncFolder : Call::SyncFile;
            call.text = line.text;
            call.node = d.node;
            Emit(std::move(call));
        } else if (name == "mmap") {
            // Changes made through such a mapping are stores to memory and leave no call in the
            // log. A private or read-only mapping cannot alter the file, so it passes.
            if (arg(3).find("MAP_SHARED") != std::string::npos &&
                arg(2).find("PROT_WRITE") != std::string::npos)
                return refuse("a shared writable mapping of a file below the folder");
        } else {
            return refuse("a copy in the kernel into a file below the folder");
        }
        return true;
    }
    if (name == "copy_file_range" || name == "sendfile" || name == "splice")
        return true;
    if (name == "sync") {
        Call call;
        call.kind = Call::SyncAll;
        call.text = line.text;
        Emit(std::move(call));
        return true;
    }

    // Calls on paths.
    if (name == "truncate") {
        const Resolved r = Resolve(line.pid, "", arg(0));
        // A truncation by path has no descriptor to look up, but ends in the same record as
        // ftruncate. Paths outside the folder leave no trace.
        if (r.inside && r.node != 0)
            Resize(line.text, r.node, strtoull(arg(1).c_str(), nullptr, 0));
        return true;
    }
    if (name == "mkdir" || name == "mkdirat") {
        const Resolved r =
            name == "mkdir" ? Resolve(line.pid, "", arg(0)) : Resolve(line.pid, arg(0), arg(1));
        if (!r.inside)
            return true;
        if (r.folder == 0)
            return refuse("a path below the folder that the model cannot follow");
        const Node node = m_next++;
        m_folders[node] = true;
        Names(line.text, {{r.folder, r.name, node}}, {{node, true}},
              static_cast<unsigned>(strtoul(arg(name == "mkdir" ? 1 : 2).c_str(), nullptr, 8)));
        return true;
    }
    if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
        const Resolved r =
            name == "unlinkat" ? Resolve(line.pid, arg(0), arg(1)) : Resolve(line.pid, "", arg(0));
        if (!r.inside)
            return true;
        // The removal succeeded, so the entry did exist. Not finding it means the model has lost
        // track, and the recording is given up instead of going on with wrong names.
        if (r.folder == 0 || r.node == 0)
            return refuse("a removal the model cannot follow");
        Names(line.text, {{r.folder, r.name, 0}});
        return true;
    }
    if (name == "rename" || name == "renameat" || name == "renameat2" || name == "link" ||
        name == "linkat") {
        const bool at = name != "rename" && name != "link";
        const Resolved from =
            at ? Resolve(line.pid, arg(0), arg(1)) : Resolve(line.pid, "", arg(0));
        const Resolved to = at ? Resolve(line.pid, arg(2), arg(3)) : Resolve(line.pid, "", arg(1));
        if (!from.inside && !to.inside)
            return true;
        // A move across the border of the folder would bring in content the log never showed, or
        // take a file out of the model's sight, so both directions are refused. The source must be
        // known as well, since its node is what gets the new name.
        if (from.inside != to.inside || from.folder == 0 || to.folder == 0 || from.node == 0)
            return refuse("a name change the model cannot follow");
        if (name == "link" || name == "linkat") {
            Names(line.text, {{to.folder, to.name, from.node}});
        } else if (arg(4).find("RENAME_EXCHANGE") != std::string::npos) {
            Names(line.text, {{from.folder, from.name, to.node}, {to.folder, to.name, from.node}});
        } else if (from.node != to.node) {
            Names(line.text, {{from.folder, from.name, 0}, {to.folder, to.name, from.node}});
        }
        return true;
    }
    if (name == "symlink" || name == "symlinkat") {
        // The first argument of both calls is the text of the link and not a path to resolve;
        // where the link is made comes after it.
        const Resolved r =
            name == "symlink" ? Resolve(line.pid, "", arg(1)) : Resolve(line.pid, arg(1), arg(2));
        if (r.inside)
            return refuse("a symbolic link below the folder is not modelled");
        return true;
    }
    return true;
}

bool ReadFolder(const std::string& path, Node folder, Node& next, Call& start, std::string& error)
{
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    // The names are gathered and the folder closed before going deeper, so a deep tree does not
    // hold one open folder per level.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        const std::string full = path + "/" + name;
        struct stat status;
        // lstat looks at the entry itself, so a symbolic link reaches the refusal below instead of
        // being read as the file or folder it points to.
        if (lstat(full.c_str(), &status) != 0) {
            error = "cannot read " + full + ": " + strerror(errno);
            return false;
        }
        // `next` is passed by reference through the recursion, which makes the numbers unique in
        // the whole tree. A folder is entered in `made` and `entries` before its content, so a
        // holder comes before what it holds.
        const Node node = next++;
        start.modes.emplace_back(node, status.st_mode & 07777);
        if (S_ISDIR(status.st_mode)) {
            start.made.emplace_back(node, true);
            start.entries.push_back({folder, name, node});
            if (!ReadFolder(full, node, next, start, error))
                return false;
        } else if (S_ISREG(status.st_mode)) {
            std::ifstream in(full, std::ios::binary);
            std::stringstream content;
            // For an empty file nothing is copied and the stream is marked as failed. That does
            // not matter here, since str() then gives the empty content that is wanted.
            content << in.rdbuf();
            start.made.emplace_back(node, false);
            start.entries.push_back({folder, name, node});
            start.contents.emplace_back(node, content.str());
        } else {
            error = "only folders and regular files are modelled: " + full;
            return false;
        }
    }
    return true;
}

std::string SelfPath()
{
    char self[PATH_MAX];
    // readlink writes no terminator, so one byte is kept free for it. On failure the length is -1
    // and the answer is an empty path.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return {};
    self[length] = '\0';
    return self;
}

} // namespace

bool ReadStart(const std::string& root, Call& start, std::string& error)
{
    start = Call();
    start.kind = Call::Start;
    start.text = "(the start)";
    // The root is listed as a folder but gets no entry, because it has no name inside the model.
    // The nodes found in it are numbered from the next one on.
    start.made.emplace_back(RootNode, true);
    Node next = RootNode + 1;
    return ReadFolder(root, RootNode, next, start, error);
}

bool ParseTrace(const std::string& log, const std::string& root, const std::string& folder,
                const Call& start, std::vector<Call>& calls, std::string& error)
{
    Parser parser(root, folder, start, calls);
    std::map<long, std::string> unfinished;
    std::stringstream in(log);
    for (std::string text; std::getline(in, text);) {
        char* end = nullptr;
        // Lines are expected to begin with a process number and a space. Others are skipped, so a
        // stray message in the log does not end the parsing.
        const long pid = strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != ' ')
            continue;
        std::string body = text.substr(static_cast<size_t>(end - text.c_str()) + 1);
        while (!body.empty() && body[0] == ' ')
            body.erase(0, 1);
        const std::string suspended = " <unfinished ...>";
        if (body.size() >= suspended.size() &&
            body.compare(body.size() - suspended.size(), suspended.size(), suspended) == 0) {
            body.resize(body.size() - suspended.size());
            // A call interrupted by another process's line is held back until its second half
            // arrives. `write(3, "a", 1 <unfinished ...>` and `<... write resumed>) = 1` join to
            // `write(3, "a", 1) = 1`. The joined call is handled at the place of the second half,
            // so the changes stand in the order in which the calls returned.
            unfinished[pid] = body;
            // A clone in flight: its child may log first.
            if (body.rfind("clone", 0) == 0 || body.rfind("fork", 0) == 0 ||
                body.rfind("vfork", 0) == 0)
                parser.CloneStarted(pid, body.find("CLONE_FILES") != std::string::npos);
            continue;
        }
        if (body.rfind("<... ", 0) == 0) {
            const size_t resumed = body.find(" resumed>");
            if (resumed == std::string::npos)
                continue;
            body = unfinished[pid] + body.substr(resumed + 9);
            unfinished.erase(pid);
            // Done for each resumed call, whatever its name; for a process without a clone in
            // flight it does nothing. From here on an unknown process is no longer taken for a
            // child of this one.
            parser.CloneEnded(pid);
        }
        if (body.rfind("+++", 0) == 0 || body.rfind("---", 0) == 0)
            continue;
        Line line;
        if (!ParseCall(pid, body, line))
            continue;
        if (!parser.Line(line, error))
            return false;
    }
    return true;
}

void Mark(const std::string& label)
{
    // A write to no descriptor: it fails, and the log holds it with its label.
    [[maybe_unused]] const ssize_t ignored = write(-1, label.data(), label.size());
}

Workload ThisTest(const std::string& filter, const Environment& environment)
{
    Workload workload;
    workload.program = SelfPath();
    workload.arguments = {"--gtest_filter=" + filter};
    workload.environment = environment;
    return workload;
}

size_t Recording::CountOf(const std::string& syscall) const
{
    size_t count = 0;
    // The bracket belongs to the search text, so asking for `write` does not count `writev`.
    // Because `text` must begin with the name, a `write(` further inside a call does not count
    // either.
    for (const auto& call : calls)
        if (call->text.rfind(syscall + "(", 0) == 0)
            ++count;
    return count;
}

Recording Record(const std::string& root, const Workload& workload)
{
    Recording recording;
    recording.root = root;
    if (system("strace -V >/dev/null 2>&1") != 0) {
        recording.error = "strace is not installed";
        return recording;
    }
    auto start = std::make_shared<Call>();
    // Must happen before the child runs, as afterwards the folder holds the workload's result. The
    // start is also what the parser takes its first names and sizes from.
    if (!ReadStart(root, *start, recording.error))
        return recording;
    recording.start = start;

    // The log goes to a folder of its own, so strace's writing does not add a file to the folder
    // under test. It is removed with `logs`, so it has to be read before this function returns.
    TempFolder logs;
    const std::string log = logs.Path("trace");
    ChildOptions options;
    options.environment = workload.environment;
    std::string asan = "detect_leaks=0";
    // Options already set are kept and the leak switch is put behind them, where it wins over an
    // earlier one: `verbosity=1` becomes `verbosity=1:detect_leaks=0`. If the caller gave
    // ASAN_OPTIONS in the workload's environment, that value is used as it is.
    if (const char* old = getenv("ASAN_OPTIONS"); old != nullptr && old[0] != '\0')
        asan = std::string(old) + ":" + asan;
    if (!options.environment.count("ASAN_OPTIONS"))
        options.environment["ASAN_OPTIONS"] = asan;
    options.folder = workload.folder;
    options.limit = workload.limit;
    std::vector<std::string> arguments = {
        "-f", "-qq",           "-xx", "-s",        std::to_string(LongestString),
        "-e", "signal=none",   "-e",  TracedCalls, "-o",
        log,  workload.program};
    arguments.insert(arguments.end(), workload.arguments.begin(), workload.arguments.end());
    recording.result = RunChild("/usr/bin/strace", arguments, options);
    // strace passes on the exit status of the program it ran, so a failed test in the workload
    // shows up here. The output of both streams goes into the error, since the child's own report
    // is the best hint at what went wrong.
    if (!recording.result.ExitedWith(0)) {
        recording.error = "the traced workload did not exit 0 (status " +
                          std::to_string(recording.result.ExitStatus()) + ")\n" +
                          recording.result.out + recording.result.err;
        return recording;
    }
    std::ifstream in(log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string folder = workload.folder;
    // Has to be the folder the child really started in, because relative paths in the log are
    // resolved from it until the first chdir.
    if (folder.empty()) {
        char cwd[PATH_MAX];
        folder = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    }
    std::vector<Call> calls;
    // Parsed into a local vector first, so a refused call leaves the recording with its error and
    // no calls, not with a part of them.
    if (!ParseTrace(text.str(), root, folder, *start, calls, recording.error))
        return recording;
    for (Call& call : calls)
        recording.calls.push_back(std::make_shared<const Call>(std::move(call)));
    return recording;
}

} // namespace TestSupport::CrashStates
