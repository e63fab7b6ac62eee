// Test helper: a temporary folder that is removed with everything in it, and small makers of
// files, folders, links and FIFOs inside it, and incompressible file contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MessageReporter.h"

namespace TestCollector {

class TempTree
{
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& Root() const { return m_root; }
    // The full path of a path relative to the root.
    std::string Path(const std::string& relative) const { return m_root + "/" + relative; }
    // Paths are relative to the root; parents are made as needed. Each returns the full path.
    std::string File(const std::string& relative, const std::string& content = "x") const;
    std::string Folder(const std::string& relative) const;
    std::string Link(const std::string& relative, const std::string& target) const;
    std::string Fifo(const std::string& relative) const;

private:
    std::string m_root;
};

// Pseudo-random bytes that do not compress, the same for the same seed.
std::string Noise(size_t size, uint64_t seed);

// Collects every message a reporter sends.
struct Messages
{
    struct Entry
    {
        Vellicor::LogMessage kind;
        std::string text;
    };
    std::vector<Entry> entries;
    Vellicor::MessageReporter reporter;

    Messages();
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;
    // True when some message of the kind contains the text.
    bool Contains(Vellicor::LogMessage kind, const std::string& text) const;
    size_t Count(Vellicor::LogMessage kind) const;
    // The texts of every message of the kind, in order.
    std::vector<std::string> Texts(Vellicor::LogMessage kind) const;
    // The report text sent so far, concatenated.
    std::string ReportText() const;
};

} // namespace TestCollector
