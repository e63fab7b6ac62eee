// Test helper of the reader, version and proxy tests: a temporary folder removed with everything
// in it, makers of files and folders inside it, and a collector of a reporter's messages.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MessageReporter.h"

namespace TestReaders {

class ScratchFolder
{
public:
    ScratchFolder()
    {
        char pattern[] = "/tmp/vellicor-readers-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Root() const { return m_root; }
    std::string Path(const std::string& relative) const { return m_root + "/" + relative; }
    // Parents are made as needed; each returns the full path.
    std::string File(const std::string& relative, const std::string& content = "x") const
    {
        const std::filesystem::path path = Path(relative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::string Folder(const std::string& relative) const
    {
        std::filesystem::create_directories(Path(relative));
        return Path(relative);
    }

private:
    std::string m_root;
};

// Every message a reporter sends, in order.
struct Messages
{
    struct Entry
    {
        Vellicor::LogMessage kind;
        std::string text;
    };
    std::vector<Entry> entries;
    Vellicor::MessageReporter reporter;

    Messages()
    {
        reporter.m_callback = [this](Vellicor::LogMessage kind, void* text, void*) {
            entries.push_back({kind, static_cast<const char*>(text)});
        };
    }
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;

    std::vector<std::string> Texts(Vellicor::LogMessage kind) const
    {
        std::vector<std::string> texts;
        for (const Entry& entry : entries)
            if (entry.kind == kind)
                texts.push_back(entry.text);
        return texts;
    }
    // The report text sent so far, concatenated.
    std::string ReportText() const
    {
        std::string text;
        for (const Entry& entry : entries)
            if (entry.kind == Vellicor::Report)
                text += entry.text;
        return text;
    }
};

} // namespace TestReaders
