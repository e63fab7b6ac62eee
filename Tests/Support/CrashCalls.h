// Test helper, internal to CrashStates: one recorded change below the traced folder, in the terms
// the file-system models replay (numbered files and folders, names in folders, bytes at offsets,
// syncs), and the recorder that turns a strace log into them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport::CrashStates {

// Files and folders are numbered; the traced folder itself is 1.
using Node = uint64_t;
constexpr Node RootNode = 1;

struct Call
{
    enum Kind
    {
        Start,      // the folder's entries and contents before the workload
        Names,      // name changes made by one call (creation, rename, link, removal)
        Data,       // one change of one file's bytes or size
        SyncFile,   // fsync or fdatasync of a file
        SyncFolder, // fsync of a folder
        SyncAll,    // sync or syncfs
        Mark        // a mark of the workload
    };
    struct Entry
    {
        Node folder = 0;
        std::string name;
        Node node = 0; // 0: the name is removed
    };
    enum DataKind
    {
        Write,    // bytes at offset
        Truncate, // the size becomes offset
        Zero      // zeros over [offset, offset + length), growing the file when `grow`
    };

    Kind kind = Start;
    std::string text; // the traced call
    // Names and Start: the entries set, in order, and the nodes made (folders flagged).
    std::vector<Entry> entries;
    std::vector<std::pair<Node, bool>> made;
    // Names and Start: the permission bits of the nodes made.
    std::vector<std::pair<Node, unsigned>> modes;
    // Start: the files' contents.
    std::vector<std::pair<Node, std::string>> contents;
    // Data, SyncFile, SyncFolder: the node.
    Node node = 0;
    DataKind dataKind = Write;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool grow = false;
    std::string bytes;
    // Mark: its label.
    std::string label;
};

// Reads the folder's entries (the durable start); false with the reason when it holds anything
// but folders and regular files.
bool ReadStart(const std::string& root, Call& start, std::string& error);

// Turns a strace -f -xx log into the calls on the folder. `folder` is the child's first working
// folder. False with the reason on a call that cannot be modelled.
bool ParseTrace(const std::string& log, const std::string& root, const std::string& folder,
                const Call& start, std::vector<Call>& calls, std::string& error);

} // namespace TestSupport::CrashStates
