// The repair log as tests see it: log class 0 pointed at a folder of the test for the scope, the
// entries of "Logs/repair-on-demand.log" read back without their time stamps, and the lines that
// one repaired chunk of a member with chunk MD5s writes.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "System/Log/Log.h"

namespace TesralTest {

class RepairLogFolder
{
public:
    // The folder exists; the log goes to "<folder>/Logs/repair-on-demand.log".
    explicit RepairLogFolder(const std::string& folder) : m_folder(folder + "/")
    {
        const char* saved = Kestrave::Log::GetDirectory(0);
        m_saved = saved != nullptr ? saved : "";
        Kestrave::Log::SetClassProperty(0, Kestrave::Log::PROPERTY_DIRECTORY,
                                        reinterpret_cast<intptr_t>(m_folder.c_str()));
        // An open log file keeps its path: the next entry opens it in the new folder.
        Kestrave::Log::CloseAllFiles(0);
    }
    ~RepairLogFolder()
    {
        Kestrave::Log::CloseAllFiles(0);
        Kestrave::Log::SetClassProperty(
            0, Kestrave::Log::PROPERTY_DIRECTORY,
            m_saved.empty() ? 0 : reinterpret_cast<intptr_t>(m_saved.c_str()));
    }
    RepairLogFolder(const RepairLogFolder&) = delete;
    RepairLogFolder& operator=(const RepairLogFolder&) = delete;

    std::vector<std::string> Lines() const
    {
        Kestrave::Log::CloseAllFiles(0);
        std::ifstream file(m_folder + "Logs/repair-on-demand.log");
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(file, line))
            if (HasStamp(line))
                lines.push_back(line.substr(sizeof kStamp - 1));
        return lines;
    }

private:
    // "hh:mm:ss.ffff " in front of every line: 'd' stands for a digit. (No std::regex: its
    // scanner shares a lazily filled table of the standard library with the test servers'
    // threads, a race ThreadSanitizer reports.)
    static constexpr char kStamp[] = "dd:dd:dd.dddd ";
    static bool HasStamp(const std::string& line)
    {
        if (line.size() < sizeof kStamp - 1)
            return false;
        for (size_t i = 0; i + 1 < sizeof kStamp; ++i)
            if (kStamp[i] == 'd' ? line[i] < '0' || line[i] > '9' : line[i] != kStamp[i])
                return false;
        return true;
    }

    std::string m_folder;
    std::string m_saved;
};

// The log of chunk 1 (4096 bytes) of the member named `name` ("<archive> # <member>") repaired
// at the first attempt: its data marked at dataAt and its MD5 at md5At (positions in the storage
// file), both read again; dataLength is the member's stored size without its MD5s.
inline std::vector<std::string> ChunkOneRepairLines(const std::string& name, int64_t dataAt,
                                                    int64_t md5At, int64_t dataLength)
{
    return {"Detected corruption in " + name + " for MD5 block #1, amount = 4096",
            "Succeeded to mark data (file = " + name + ", offset = " + std::to_string(dataAt) +
                ", length = 4096) remote ",
            "Succeeded to re-read data (file = " + name + ", offset = 4096, length = 4096)",
            "Succeeded to mark data (file = " + name + ", offset = " + std::to_string(md5At) +
                ", length = 16) remote ",
            "Succeeded to re-read MD5 (file = " + name +
                ", offset = " + std::to_string(dataLength + 16) + ", length = 16)"};
}

} // namespace TesralTest
