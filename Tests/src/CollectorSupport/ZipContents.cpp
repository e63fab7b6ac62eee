// Test helper: reading archives back through minizip and the command-line archive tester.
#include "ZipContents.h"

#include <sys/wait.h>

#include <cstdio>

#include <minizip/unzip.h>

namespace TestCollector {

// A false result can come with a partly filled list: entries read before the failure stay in it,
// and one whose data fails to read or check is added with the bytes got so far.
bool ReadZip(const std::string& path, std::vector<ZipEntry>* out)
{
    out->clear();
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr)
        return false;
    bool ok = true;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        char name[4096];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            ok = false;
            break;
        }
        ZipEntry entry;
        entry.name = name;
        entry.year = static_cast<int>(info.tmu_date.tm_year);
        // minizip counts months from 0, so January becomes 1 here.
        entry.month = static_cast<int>(info.tmu_date.tm_mon) + 1;
        entry.day = static_cast<int>(info.tmu_date.tm_mday);
        entry.hour = static_cast<int>(info.tmu_date.tm_hour);
        entry.minute = static_cast<int>(info.tmu_date.tm_min);
        entry.second = static_cast<int>(info.tmu_date.tm_sec);
        entry.flag = info.flag;
        if (unzOpenCurrentFile(zip) != UNZ_OK) {
            ok = false;
            break;
        }
        char buffer[65536];
        int got;
        while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0)
            entry.data.append(buffer, static_cast<size_t>(got));
        // minizip compares the CRC when an entry that was read to its end is closed, so damaged
        // data may show only here. After a read error the close is skipped, and unzClose below
        // releases the entry.
        if (got < 0 || unzCloseCurrentFile(zip) != UNZ_OK)
            ok = false;
        out->push_back(std::move(entry));
        if (!ok)
            break;
    }
    unzClose(zip);
    return ok;
}

std::vector<std::string> ZipNames(const std::string& path)
{
    std::vector<ZipEntry> entries;
    // The result is ignored, so an archive that cannot be opened gives an empty list.
    ReadZip(path, &entries);
    std::vector<std::string> names;
    for (const ZipEntry& entry : entries)
        names.push_back(entry.name);
    return names;
}

// Points into the caller's vector, so the result holds only while that vector is unchanged; among
// duplicate names the first is found.
const ZipEntry* FindEntry(const std::vector<ZipEntry>& entries, const std::string& name)
{
    for (const ZipEntry& entry : entries)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Captures standard output alone; callers that want the error text too add 2>&1 to the command.
std::string RunCommand(const std::string& command, int* status)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status)
            *status = -1;
        return output;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    const int raw = pclose(pipe);
    // A command ended by a signal has no exit code and gives -1, the same as a pipe that could not
    // be opened.
    if (status)
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

bool UnzipTestsClean(const std::string& path)
{
    int status = -1;
    // unzip exits with 1 for mere warnings, so an archive it only warns about fails here too.
    RunCommand("unzip -tqq " + ShellQuote(path) + " 2>&1", &status);
    return status == 0;
}

long ZipfileEntryCount(const std::string& path, std::string* why)
{
    int status = -1;
    const std::string out =
        RunCommand("python3 -c 'import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "bad = z.testzip()\n"
                   "print(len(z.infolist()) if bad is None else \"bad entry \" + bad)' " +
                       ShellQuote(path) + " 2>&1",
                   &status);
    char* end = nullptr;
    const long count = std::strtol(out.c_str(), &end, 10);
    // Only a number followed directly by a newline is accepted: "3\n" gives 3, while "bad entry
    // a.log" has no leading digits and becomes the reason.
    if (status != 0 || end == out.c_str() || *end != '\n') {
        if (why)
            *why = "zipfile: " + out;
        return -1;
    }
    return count;
}

long BsdtarEntryCount(const std::string& path, std::string* why)
{
    int status = -1;
    // The order of the redirections matters: errors go to the pipe first, then the listing alone
    // is dropped. Any text left is a complaint, and fails the archive even when bsdtar exits with
    // 0.
    const std::string complaint =
        RunCommand("bsdtar -tf " + ShellQuote(path) + " 2>&1 >/dev/null", &status);
    if (status != 0 || !complaint.empty()) {
        if (why)
            *why = "bsdtar: " + complaint;
        return -1;
    }
    return std::strtol(RunCommand("bsdtar -tf " + ShellQuote(path) + " | wc -l").c_str(), nullptr,
                       10);
}

// A negative entries value skips the comparison of counts, leaving only the readers' own verdicts.
// Unlike in the two counting functions, why must not be null.
bool OutsideReadersAgree(const std::string& path, long entries, std::string* why)
{
    int status = -1;
    const std::string tested = RunCommand("unzip -tqq " + ShellQuote(path) + " 2>&1", &status);
    if (status != 0) {
        *why = "unzip -t: " + tested;
        return false;
    }
    for (auto reader : {ZipfileEntryCount, BsdtarEntryCount}) {
        const long count = reader(path, why);
        if (count < 0)
            return false;
        // With 3 entries expected and 2 listed by zipfile, the reason reads "zipfile found 2
        // entries, not 3", and bsdtar is not run.
        if (entries >= 0 && count != entries) {
            *why = (reader == ZipfileEntryCount ? "zipfile" : "bsdtar") + std::string(" found ") +
                   std::to_string(count) + " entries, not " + std::to_string(entries);
            return false;
        }
    }
    return true;
}

} // namespace TestCollector
