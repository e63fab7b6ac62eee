// Test helper: the disk states a power loss may leave after each recorded call, under each model,
// written into the folder and judged by the caller's check; see CrashStates.h.
#include "Support/CrashStates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>

#include "Support/CrashCalls.h"

namespace TestSupport::CrashStates {
namespace {

// Replays recorded file-system calls and, after each one, builds the disk states a power loss
// could leave, writes them into the real folder and hands them to the caller's check. Replay keeps
// a current and a durable view of the names and of each file's bytes, and Step moves pending
// changes into the durable view at syncs as the model allows. Point then combines the outcomes
// from NameChoices and DataChoices, and Judge skips repeats, writes the tree and counts the
// result. Explore uses a fresh Replay for each model, all adding to one report.
constexpr uint64_t Page = 4096;
// Larger than any write's end, so Apply's comparison with `cut` leaves the write whole.
constexpr uint64_t NoCut = UINT64_MAX;

using Names = std::map<std::pair<Node, std::string>, Node>;

void SetEntry(Names& names, const Call::Entry& entry)
{
    // Entries are applied in order, so the last one for a name wins, and removing a name that is
    // absent changes nothing.
    if (entry.node == 0)
        names.erase({entry.folder, entry.name});
    else
        names[{entry.folder, entry.name}] = entry.node;
}

// Applies one data change to a file's bytes; with `cut`, a write only up to that offset.
void Apply(std::string& content, const Call& call, uint64_t cut = NoCut)
{
    switch (call.dataKind) {
    case Call::Write: {
        uint64_t end = call.offset + call.bytes.size();
        // Only the bytes before the cut arrive: a write of 10000 bytes at offset 100 cut at 4096
        // puts down 3996 bytes.
        if (cut < end)
            end = cut;
        // An empty write, or a cut at or before the offset, must not grow the file, so this comes
        // before the resize.
        if (end <= call.offset)
            return;
        // A write beyond the end leaves a gap, which reads as zeros.
        if (content.size() < end)
            content.resize(end, '\0');
        content.replace(call.offset, end - call.offset, call.bytes, 0, end - call.offset);
        return;
    }
    case Call::Truncate:
        content.resize(call.offset, '\0');
        return;
    case Call::Zero: {
        const uint64_t end = call.offset + call.length;
        if (call.grow && content.size() < end)
            content.resize(end, '\0');
        // Without `grow` the zeros stop at the end of the file: clearing 4096 to 8192 in a file of
        // 5000 bytes touches 904 bytes and keeps the size.
        const uint64_t stop = std::min<uint64_t>(end, content.size());
        if (call.offset < stop)
            std::fill(content.begin() + static_cast<long>(call.offset),
                      content.begin() + static_cast<long>(stop), '\0');
        return;
    }
    }
}

// One choice of a file's bytes, with its hash for telling states apart.
struct Content
{
    std::string bytes;
    size_t hash = 0;
    std::string what;
};

Content Make(std::string bytes, std::string what)
{
    Content content;
    // The hash must be taken before the bytes are moved away on the next line.
    content.hash = std::hash<std::string_view>()(bytes);
    content.bytes = std::move(bytes);
    content.what = std::move(what);
    return content;
}

struct File
{
    // The bytes as of the last sync; `current` has every change applied, and replaying `pending`
    // over `durable` leads from one to the other.
    std::string durable;
    std::string current;
    std::vector<const Call*> pending; // data changes since the last sync
    // The two as choices, made when first asked for after a change.
    std::shared_ptr<const Content> durableChoice;
    // A data change resets this one and a sync resets durableChoice. A sync need not reset this
    // one, because it leaves `current` as it is.
    std::shared_ptr<const Content> currentChoice;
};

// `count` indices spread over [0, total), the first and the last among them.
std::vector<size_t> Spread(size_t total, size_t count)
{
    std::vector<size_t> picked;
    if (total == 0 || count == 0)
        return picked;
    if (total <= count) {
        for (size_t i = 0; i < total; ++i)
            picked.push_back(i);
        return picked;
    }
    for (size_t i = 0; i < count; ++i) {
        // Integer steps reach both ends: 11 items with a count of 4 give 0, 3, 6 and 10. A count
        // of 1 takes the last item and so avoids dividing by zero.
        const size_t index = count == 1 ? total - 1 : i * (total - 1) / (count - 1);
        if (picked.empty() || picked.back() != index)
            picked.push_back(index);
    }
    return picked;
}

// The replay of the recorded calls, one model's view of what is durable.
class Replay
{
public:
    Replay(Model model, const Recording& recording, const Check& check, const Limits& limits,
           Report& report)
        : m_model(model), m_recording(recording), m_check(check), m_limits(limits), m_report(report)
    {}

    bool Run();

private:
    struct Pending
    {
        // Points into the recording, which therefore has to outlive the replay, as do the pointers
        // in File::pending.
        const Call* call;
        std::vector<Call::Entry> entries; // those not yet durable
    };
    struct Choice
    {
        Names names;
        std::string what;
    };

    void Start(const Call& start);
    void Step(const Call& call);
    void SyncData(Node node);
    void CommitNames();
    std::vector<Choice> NameChoices() const;
    std::vector<Content> DataChoices(Node node, const File& file, size_t point) const;
    bool Judge(size_t point, const Names& names, const std::map<Node, const Content*>& contents,
               const std::string& what);
    // Visits every entry reachable from the root, a folder before what it holds, with its path
    // below `base`; stops when the visitor answers false.
    void Walk(const Names& names, const std::string& base,
              const std::function<bool(Node, const std::string&)>& visit) const;
    std::string Key(const Names& names, const std::map<Node, const Content*>& contents) const;
    bool Write(const Names& names, const std::map<Node, const Content*>& contents,
               std::string& error) const;
    bool Point(size_t point);
    std::string PathOf(Node node) const;

    Model m_model;
    const Recording& m_recording;
    const Check& m_check;
    const Limits& m_limits;
    Report& m_report;

    std::map<Node, bool> m_folders;
    std::map<Node, unsigned> m_modes; // as made
    std::map<Node, File> m_files;
    Names m_current;
    Names m_durable;                // names known durable
    std::vector<Pending> m_pending; // name changes that may or may not be on disk
    std::vector<std::string> m_marks;
    // Keys of the states already judged. The set belongs to one replay, so a state that two models
    // share is judged under each.
    std::set<std::string> m_seen;
};

void Replay::Start(const Call& start)
{
    for (const auto& [node, folder] : start.made)
        m_folders[node] = folder;
    for (const auto& [node, mode] : start.modes)
        m_modes[node] = mode;
    // The starting contents count as both durable and current, with nothing pending, so no power
    // loss can undo them.
    for (const auto& [node, content] : start.contents)
        m_files[node] = File{content, content, {}, nullptr, nullptr};
    for (const Call::Entry& entry : start.entries) {
        SetEntry(m_current, entry);
        SetEntry(m_durable, entry);
    }
}

void Replay::SyncData(Node node)
{
    File& file = m_files[node];
    file.durable = file.current;
    file.pending.clear();
    file.durableChoice.reset();
}

void Replay::CommitNames()
{
    // Commits in call order, so that when two pending changes touch the same name the later one
    // stands.
    for (const Pending& pending : m_pending)
        for (const Call::Entry& entry : pending.entries)
            SetEntry(m_durable, entry);
    m_pending.clear();
}

void Replay::Step(const Call& call)
{
    switch (call.kind) {
    case Call::Start:
        // Run applies the start before the first step, so there is nothing to do here.
        return;
    case Call::Names:
        for (const auto& [node, mode] : call.modes)
            m_modes[node] = mode;
        for (const auto& [node, folder] : call.made) {
            m_folders[node] = folder;
            // A new file is durably empty until its data is synced. When its name survives but its
            // data does not, the state holds an empty file under that name.
            if (!folder)
                m_files[node] = File();
        }
        for (const Call::Entry& entry : call.entries)
            SetEntry(m_current, entry);
        // The entries are copied because a folder sync may later take some of them out, while the
        // recorded call must stay whole for the other models.
        m_pending.push_back({&call, call.entries});
        return;
    case Call::Data: {
        File& file = m_files[call.node];
        Apply(file.current, call);
        file.pending.push_back(&call);
        // The cached choice holds the bytes before this change, so Point has to build it again.
        file.currentChoice.reset();
        return;
    }
    case Call::SyncFile:
        SyncData(call.node);
        // A journal commits every name change made before the sync with it.
        if (m_model != Model::SyncedOnly)
            CommitNames();
        return;
    case Call::SyncFolder:
        // In the two journal models syncing any folder commits the pending names of all folders.
        if (m_model != Model::SyncedOnly) {
            CommitNames();
            return;
        }
        // Here only the entries in the synced folder become durable. After a rename from folder a
        // to folder b, a sync of b secures the new name while the removal from a stays pending, so
        // a state with both names is possible.
        for (Pending& pending : m_pending) {
            auto& entries = pending.entries;
            for (auto it = entries.begin(); it != entries.end();) {
                if (it->folder == call.node) {
                    SetEntry(m_durable, *it);
                    it = entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Changes with no entries left are dropped, or NameChoices would count them and spend its
        // budget on states that do not differ.
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                       [](const Pending& p) { return p.entries.empty(); }),
                        m_pending.end());
        return;
    case Call::SyncAll:
        // Each node passed is already a key of m_files, so the lookup in SyncData inserts nothing
        // during this loop.
        for (auto& [node, file] : m_files)
            SyncData(node);
        CommitNames();
        return;
    case Call::Mark:
        // A mark changes nothing on disk but is part of Key, so an unchanged disk state is judged
        // again once the mark has been passed.
        m_marks.push_back(call.label);
        return;
    }
}

std::vector<Replay::Choice> Replay::NameChoices() const
{
    const size_t count = m_pending.size();
    auto with = [&](const std::vector<bool>& keep, std::string what) {
        // Starts from the durable names and applies the kept changes in call order.
        Choice choice{m_durable, std::move(what)};
        for (size_t i = 0; i < count; ++i)
            if (keep[i])
                for (const Call::Entry& entry : m_pending[i].entries)
                    SetEntry(choice.names, entry);
        return choice;
    };
    std::vector<Choice> choices;
    if (count == 0) {
        choices.push_back({m_durable, "every name as made"});
        return choices;
    }
    auto say = [&](size_t i) { return "'" + m_pending[i].call->text + "'"; };
    // In call order a prefix of the pending changes persists; with folder syncs alone, any of
    // them: none, all, each prefix, each one alone and all but each one are tried.
    choices.push_back(with(std::vector<bool>(count, true), "every name change kept"));
    // All kept comes first and all lost second; Point relies on these two positions when it
    // decides which name choices get the detailed file contents.
    choices.push_back(
        with(std::vector<bool>(count, false), std::to_string(count) + " name changes lost"));
    // The two choices above use two places of the limit. The test keeps the unsigned subtraction
    // from wrapping round when the limit is below 2.
    const size_t budget = m_limits.namesPerPoint > 2 ? m_limits.namesPerPoint - 2 : 0;
    if (m_model != Model::SyncedOnly) {
        // j is the last change kept. Sampling count - 1 items leaves out the full prefix, which is
        // already there: 4 changes give prefixes of 1, 2 and 3.
        for (size_t j : Spread(count - 1, budget)) {
            std::vector<bool> keep(count, false);
            std::fill(keep.begin(), keep.begin() + static_cast<long>(j + 1), true);
            choices.push_back(with(keep, "name changes kept up to " + say(j)));
        }
        return choices;
    }
    // The added 1 keeps at least one sample of each sort when the budget is 0.
    for (size_t j : Spread(count - 1, budget / 3 + 1)) {
        std::vector<bool> keep(count, false);
        std::fill(keep.begin(), keep.begin() + static_cast<long>(j + 1), true);
        choices.push_back(with(keep, "name changes kept up to " + say(j)));
    }
    // With few changes some of these equal a prefix from above. Such repeats cost little, because
    // Judge skips a state it has seen.
    for (size_t i : Spread(count, budget / 3 + 1)) {
        std::vector<bool> keep(count, false);
        keep[i] = true;
        choices.push_back(with(keep, "only the name change " + say(i) + " kept"));
        keep.assign(count, true);
        keep[i] = false;
        choices.push_back(with(keep, "only the name change " + say(i) + " lost"));
    }
    return choices;
}

std::vector<Content> Replay::DataChoices(Node node, const File& file, size_t point) const
{
    std::vector<Content> choices;
    const auto& pending = file.pending;
    if (m_model != Model::PageOrder) {
        // The changes since the sync in order, the last one cut at a page boundary.
        struct Cut
        {
            size_t applied; // changes applied whole
            uint64_t cut;   // then the next one up to this offset, or NoCut
        };
        // Whole changes applied, and changes cut inside: each sampled on its own, so that the
        // sizes between whole changes are always among the choices.
        std::vector<Cut> wholes;
        // Each entry {j, b} means that changes 0 to j - 1 are applied whole and change j only up
        // to byte b.
        std::vector<Cut> inside;
        for (size_t j = 0; j < pending.size(); ++j) {
            const Call& call = *pending[j];
            if (call.dataKind == Call::Write) {
                const uint64_t end = call.offset + call.bytes.size();
                // Starts at the first page boundary after the offset: a write of 10000 bytes at
                // offset 100 ends at 10100 and is cut at 4096 and 8192. A write that stays within
                // one page is not cut.
                for (uint64_t b = (call.offset / Page + 1) * Page; b < end; b += Page)
                    inside.push_back({j, b});
            }
            // All changes applied would be the current content, which Point judges by itself, so
            // the last index is left out.
            if (j + 1 < pending.size())
                wholes.push_back({j + 1, NoCut});
        }
        std::vector<Cut> cuts;
        for (size_t index : Spread(wholes.size(), m_limits.cutsPerFile))
            cuts.push_back(wholes[index]);
        for (size_t index : Spread(inside.size(), m_limits.cutsPerFile))
            cuts.push_back(inside[index]);
        for (const Cut& cut : cuts) {
            // Each cut is rebuilt from the synced bytes, since the changes cannot be taken back
            // from a later state.
            std::string bytes = file.durable;
            for (size_t j = 0; j < cut.applied; ++j)
                Apply(bytes, *pending[j]);
            std::string what = std::to_string(cut.applied) + " of " +
                               std::to_string(pending.size()) + " unsynced changes";
            if (cut.cut != NoCut) {
                Apply(bytes, *pending[cut.applied], cut.cut);
                what += ", then '" + pending[cut.applied]->text + "' cut at byte " +
                        std::to_string(cut.cut);
            }
            choices.push_back(Make(std::move(bytes), PathOf(node) + ": " + what));
        }
        return choices;
    }
    // Pages written since the sync reach the disk in any subset.
    std::set<uint64_t> pages;
    // In this model each choice has the file's new size, and only the bytes of the pages written
    // since the sync vary.
    const uint64_t size = file.current.size();
    for (const Call* call : pending) {
        uint64_t begin = call->offset;
        uint64_t end =
            call->offset + (call->dataKind == Call::Write ? call->bytes.size() : call->length);
        // A truncation affects everything from its new end on, even where later writes grew the
        // file again: after a cut to 0 and a write of 5000 bytes, pages 0 and 1 may each be old or
        // new.
        if (call->dataKind == Call::Truncate) {
            begin = std::min<uint64_t>(call->offset, size);
            end = size;
        }
        // Pages beyond the present size are no longer part of the file, so they are not varied.
        end = std::min(end, size);
        for (uint64_t p = begin / Page; p * Page < end; ++p)
            pages.insert(p);
    }
    const std::vector<uint64_t> list(pages.begin(), pages.end());
    auto with = [&](const std::vector<bool>& fresh, std::string what) {
        std::string bytes = file.durable;
        // Where the synced file was shorter, a page that did not arrive reads as zeros.
        bytes.resize(size, '\0');
        for (size_t i = 0; i < list.size(); ++i) {
            if (!fresh[i])
                continue;
            const uint64_t from = list[i] * Page;
            // The last page may be partial: with a size of 5000, page 1 copies 904 bytes.
            const uint64_t to = std::min(from + Page, size);
            bytes.replace(from, to - from, file.current, from, to - from);
        }
        choices.push_back(Make(std::move(bytes), PathOf(node) + ": " + what));
    };
    const size_t count = list.size();
    auto pageName = [&](size_t i) { return "page " + std::to_string(list[i]); };
    // Up to 4 pages every subset is tried, at most 16. With 3 pages, mask 5 (binary 101) takes the
    // first and the third of the list as new.
    if (count <= 4) {
        for (unsigned mask = 0; mask < (1u << count); ++mask) {
            std::vector<bool> fresh(count);
            std::string what = "new pages:";
            // The assignment inside the condition is intended: it records the bit for this page
            // and tests it at once.
            for (size_t i = 0; i < count; ++i)
                if ((fresh[i] = (mask >> i) & 1))
                    what += " " + std::to_string(list[i]);
            with(fresh, what + " of " + std::to_string(count) + " written");
        }
        return choices;
    }
    const size_t budget = m_limits.subsetsPerFile;
    // Its counterpart with every page new is the current content, which Point already judges.
    with(std::vector<bool>(count, false), "every written page old, the new size");
    // Each index gives two choices, so a third of the budget here uses two thirds, and the random
    // subsets below take the rest.
    for (size_t i : Spread(count, budget / 3)) {
        std::vector<bool> fresh(count, false);
        fresh[i] = true;
        with(fresh, "only " + pageName(i) + " new of " + std::to_string(count) + " written");
        fresh.assign(count, true);
        fresh[i] = false;
        with(fresh, "only " + pageName(i) + " old of " + std::to_string(count) + " written");
    }
    // Seeded from the point and the node, so a failing state comes back in the next run of the
    // same recording.
    std::mt19937 random(static_cast<unsigned>(point * 7919 + node));
    for (size_t n = 0; n < budget / 3; ++n) {
        std::vector<bool> fresh(count);
        for (size_t i = 0; i < count; ++i)
            fresh[i] = random() & 1;
        with(fresh, "a random half of " + std::to_string(count) + " written pages new");
    }
    return choices;
}

std::string Replay::PathOf(Node node) const
{
    // Follows the names upwards until the root. A file with several names gets the first in map
    // order, and one whose name was removed has none; the result serves descriptions only.
    for (const auto& [key, value] : m_current)
        if (value == node)
            return key.first == RootNode ? key.second : PathOf(key.first) + "/" + key.second;
    return "(unnamed file)";
}

void Replay::Walk(const Names& names, const std::string& base,
                  const std::function<bool(Node, const std::string&)>& visit) const
{
    // Walking down from the root leaves out entries of a folder whose own name did not survive, so
    // the contents of a lost folder disappear with it.
    std::vector<std::pair<Node, std::string>> stack = {{RootNode, base}};
    while (!stack.empty()) {
        const auto [folder, path] = stack.back();
        stack.pop_back();
        // The map is sorted by folder and then by name, so one folder's entries stand together,
        // and the empty name comes before them.
        for (auto it = names.lower_bound({folder, ""});
             it != names.end() && it->first.first == folder; ++it) {
            const std::string child = path + "/" + it->first.second;
            if (!visit(it->second, child))
                return;
            if (m_folders.at(it->second))
                stack.push_back({it->second, child});
        }
    }
}

std::string Replay::Key(const Names& names, const std::map<Node, const Content*>& contents) const
{
    std::string key;
    // The check is given the marks and may judge the same files differently after one, so they are
    // part of the state's identity.
    for (const std::string& mark : m_marks)
        key += "mark " + mark + "\n";
    Walk(names, "", [&](Node node, const std::string& path) {
        if (m_folders.at(node)) {
            key += "d " + path + "\n";
            return true;
        }
        const auto found = contents.find(node);
        // The hash and the size stand in for the bytes, which keeps the key short for large files.
        key += "f " + path;
        if (found != contents.end())
            key += " " + std::to_string(found->second->hash) + " " +
                   std::to_string(found->second->bytes.size());
        key += "\n";
        return true;
    });
    return key;
}

bool Replay::Write(const Names& names, const std::map<Node, const Content*>& contents,
                   std::string& error) const
{
    const std::string& root = m_recording.root;
    std::error_code code;
    for (const auto& entry : std::filesystem::directory_iterator(root, code)) {
        // Only what is inside the folder is removed, so nothing of the state judged before, nor of
        // what the check left there, gets into this one.
        std::filesystem::remove_all(entry.path(), code);
        if (code) {
            error = "cannot empty " + root + ": " + code.message();
            return false;
        }
    }
    // The permission bits go on once everything is written, the deepest first.
    std::vector<std::pair<std::string, unsigned>> modes;
    Walk(names, root, [&](Node node, const std::string& path) {
        if (m_folders.at(node)) {
            // A folder that exists already is a failure too. The parent is there by now, because
            // Walk visits a folder before its entries.
            if (!std::filesystem::create_directory(path, code) || code) {
                error = "cannot make " + path + ": " + code.message();
                return false;
            }
        } else {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            const auto found = contents.find(node);
            if (found != contents.end())
                out.write(found->second->bytes.data(),
                          static_cast<std::streamsize>(found->second->bytes.size()));
            if (!out) {
                error = "cannot write " + path;
                return false;
            }
        }
        const auto mode = m_modes.find(node);
        if (mode != m_modes.end())
            modes.emplace_back(path, mode->second);
        return true;
    });
    // Going backwards reaches the entries before their folder. Were a folder without search
    // permission changed first, the paths below it could no longer be reached.
    for (auto it = modes.rbegin(); it != modes.rend(); ++it)
        chmod(it->first.c_str(), it->second);
    // A visitor that answers false merely stops the walk, so the outcome is read from `error`,
    // which the caller must pass in empty.
    return error.empty();
}

bool Replay::Judge(size_t point, const Names& names, const std::map<Node, const Content*>& contents,
                   const std::string& what)
{
    // A repeated state is neither written nor counted, and true lets the exploration go on.
    if (!m_seen.insert(Key(names, contents)).second)
        return true;
    std::string error;
    if (!Write(names, contents, error)) {
        // False is kept for a folder that could not be written and ends the whole run; a state
        // that fails the check is counted and still answers true.
        m_report.error = error;
        return false;
    }
    State state;
    state.model = m_model;
    state.point = point;
    state.finished = point == m_recording.calls.size();
    state.marks = m_marks;
    // Point n lies after n calls, so the last call made has index n - 1, and point 0 has none.
    state.call = point == 0 ? "(before the first call)" : m_recording.calls[point - 1]->text;
    state.description = what;
    const int index = static_cast<int>(m_model);
    ++m_report.states[index];
    const std::string reason = m_check(state);
    if (!reason.empty()) {
        ++m_report.failed[index];
        // Each failure is counted above, but only the first few texts are kept.
        if (m_report.failures.size() < m_limits.failuresKept)
            m_report.failures.push_back(std::string(ModelName(m_model)) + ", power lost after " +
                                        std::to_string(point) + " calls (last '" + state.call +
                                        "'), " + what + ": " + reason);
    }
    return true;
}

bool Replay::Point(size_t point)
{
    // Every file's choices: what was synced, everything written, and the choices between.
    std::map<Node, const Content*> durable;
    // These maps hold bare pointers to contents owned by the files' cached choices or by
    // `between`, so neither may change until the judging below is done.
    std::map<Node, const Content*> current;
    std::map<Node, std::vector<Content>> between;
    for (auto& [node, file] : m_files) {
        // Built once and kept across points, so that a file no call has touched is not copied and
        // hashed again after each call.
        if (!file.durableChoice)
            file.durableChoice = std::make_shared<const Content>(Make(file.durable, ""));
        durable[node] = file.durableChoice.get();
        // A file without pending changes has only its synced content, so it adds no further
        // choices.
        if (!file.pending.empty()) {
            if (!file.currentChoice)
                file.currentChoice = std::make_shared<const Content>(Make(file.current, ""));
            current[node] = file.currentChoice.get();
            between.emplace(node, DataChoices(node, file, point));
        }
    }
    auto all = [&](bool written) {
        // Starts from the synced contents and, when `written` is true, puts the current ones over
        // them for the files with unsynced changes.
        std::map<Node, const Content*> contents = durable;
        if (written)
            for (const auto& [node, content] : current)
                contents[node] = content;
        return contents;
    };
    const std::vector<Choice> names = NameChoices();
    for (size_t n = 0; n < names.size(); ++n) {
        const Choice& choice = names[n];
        if (!Judge(point, choice.names, all(true), choice.what + "; all data as written") ||
            !Judge(point, choice.names, all(false), choice.what + "; unsynced data lost"))
            return false;
        // With 6 name choices, 2, 3 and 4 stop here after the two plain data states, while 0, 1
        // and 5 go on.
        if (n >= 2 && m_model != Model::SyncedOnly && n + 1 != names.size())
            continue; // the files' choices with every change kept, none, and the last prefix
        // One file varies at a time while the others are all written or all lost. Three files with
        // 5 choices each give 30 states for a name choice instead of the 125 combinations.
        for (const auto& [node, choices] : between) {
            for (const Content& content : choices) {
                for (bool written : {true, false}) {
                    auto contents = all(written);
                    contents[node] = &content;
                    if (!Judge(point, choice.names, contents,
                               choice.what + "; " + content.what +
                                   (written ? "; other data as written"
                                            : "; other unsynced data lost")))
                        return false;
                }
            }
        }
    }
    return true;
}

bool Replay::Run()
{
    // Leaves the report's error empty, by which Explore tells this case from a failed write.
    if (!m_recording.start)
        return false;
    Start(*m_recording.start);
    // The untouched start is judged as well, before any call is applied.
    if (!Point(0))
        return false;
    for (size_t i = 0; i < m_recording.calls.size(); ++i) {
        // The step comes first, so that point i + 1 sees call i among the pending or synced
        // changes.
        Step(*m_recording.calls[i]);
        if (!Point(i + 1))
            return false;
    }
    return true;
}

} // namespace

const char* ModelName(Model model)
{
    switch (model) {
    case Model::OrderedMetadata:
        return "ordered metadata";
    case Model::SyncedOnly:
        return "synced only";
    case Model::PageOrder:
        return "page order";
    }
    // Reached only with a value outside the enumeration.
    return "?";
}

std::vector<Model> AllModels()
{
    return {Model::OrderedMetadata, Model::SyncedOnly, Model::PageOrder};
}

bool State::HasMark(const std::string& label) const
{
    return std::find(marks.begin(), marks.end(), label) != marks.end();
}

bool Report::Passed() const
{
    // An error means that the exploration broke off, so it does not pass even when no state
    // failed.
    if (!error.empty())
        return false;
    for (size_t count : failed)
        if (count != 0)
            return false;
    return true;
}

std::string Report::Summary() const
{
    std::ostringstream out;
    if (!error.empty())
        out << "error: " << error << "\n";
    for (Model model : AllModels())
        out << ModelName(model) << ": " << Failed(model) << " of " << Judged(model)
            << " states failed\n";
    for (const std::string& failure : failures)
        out << "  " << failure << "\n";
    return out.str();
}

Report Explore(const Recording& recording, const std::vector<Model>& models, const Check& check,
               const Limits& limits)
{
    Report report;
    // A recording that failed is reported with its own reason, and no state is judged.
    report.error = recording.error;
    if (!report.error.empty())
        return report;
    for (Model model : models) {
        // A new replay gives each model empty views and an empty set of seen states, while the
        // counts and failures gather in the one report.
        Replay replay(model, recording, check, limits, report);
        if (!replay.Run()) {
            if (report.error.empty())
                report.error = "the recording holds no start";
            // The first error ends the exploration, and the counts gathered up to then stay in the
            // report.
            return report;
        }
    }
    return report;
}

} // namespace TestSupport::CrashStates
