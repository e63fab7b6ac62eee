// Test helper: temporary trees and message collection; see TempTree.h.
#include "TempTree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace TestCollector {

// Gives tests a real directory under /tmp and a record of reported messages. The constructor fixes
// the root, the makers join a relative path to it and return the full path, and the destructor
// deletes the tree, so returned paths are useful only while the object lives. Messages fills its
// entries through a callback, and its queries scan that list in arrival order.
TempTree::TempTree()
{
    char pattern[] = "/tmp/vellicor-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and the
    // root is known only afterwards.
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
}

TempTree::~TempTree()
{
    // With an error_code a failed removal does not throw, which inside a destructor would end the
    // process.
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

std::string TempTree::File(const std::string& relative, const std::string& content) const
{
    // An absolute argument would replace the root in this join, so callers must pass a relative
    // path.
    const std::filesystem::path path = std::filesystem::path(m_root) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

std::string TempTree::Folder(const std::string& relative) const
{
    const std::filesystem::path path = std::filesystem::path(m_root) / relative;
    std::filesystem::create_directories(path);
    return path.string();
}

std::string TempTree::Link(const std::string& relative, const std::string& target) const
{
    const std::filesystem::path path = std::filesystem::path(m_root) / relative;
    std::filesystem::create_directories(path.parent_path());
    // The target is stored as given: a relative one resolves from the link's own folder, and it
    // need not exist.
    if (symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("symlink failed");
    return path.string();
}

std::string TempTree::Fifo(const std::string& relative) const
{
    const std::filesystem::path path = std::filesystem::path(m_root) / relative;
    std::filesystem::create_directories(path.parent_path());
    if (mkfifo(path.c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo failed");
    return path.string();
}

Messages::Messages()
{
    // The callback holds this object's address, so a Messages must stay where it was built.
    reporter.m_callback = [this](Vellicor::LogMessage kind, void* text, void*) {
        entries.push_back({kind, static_cast<const char*>(text)});
    };
}

bool Messages::Contains(Vellicor::LogMessage kind, const std::string& text) const
{
    for (const Entry& e : entries)
        if (e.kind == kind && e.text.find(text) != std::string::npos)
            return true;
    return false;
}

size_t Messages::Count(Vellicor::LogMessage kind) const
{
    size_t n = 0;
    for (const Entry& e : entries)
        n += e.kind == kind ? 1 : 0;
    return n;
}

std::vector<std::string> Messages::Texts(Vellicor::LogMessage kind) const
{
    std::vector<std::string> texts;
    for (const Entry& e : entries)
        if (e.kind == kind)
            texts.push_back(e.text);
    return texts;
}

std::string Messages::ReportText() const
{
    std::string text;
    for (const Entry& e : entries)
        if (e.kind == Vellicor::Report)
            text += e.text;
    return text;
}

std::string Noise(size_t size, uint64_t seed)
{
    std::string data(size, '\0');
    // Seed 0 starts at state 1; a state of 0 would survive every shift and give only zero bytes.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        data[i] = static_cast<char>(x >> 56);
    }
    return data;
}

} // namespace TestCollector
