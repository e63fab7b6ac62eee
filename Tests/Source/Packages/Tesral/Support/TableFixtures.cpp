// Test-side fixtures of the archive tables.
#include "TableFixtures.h"

#include <cstring>

#include "Packages/Tesral/Format/ByteOrder.h"

namespace TesralTest {

using namespace System_SFile;

// Makes repeatable block sets from a seed and turns them into saved BET and HET bytes.
// MakeBlockSet gives blocks and names in parallel vectors, and BuildTables feeds both to the
// library's builders and keeps the tables beside their bytes. The archive flags in a shape are not
// read here: the caller hands them to BuildTables itself. Put can then change words in such bytes,
// and AbsentNames supplies names for lookups that must miss.
std::string ShapeName(const testing::TestParamInfo<Shape>& info)
{
    return "Blocks" + std::to_string(info.param.shape.count) + "Seed" +
           std::to_string(info.param.seed);
}

BlockSet MakeBlockSet(const BlockSetShape& shape, uint32_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<uint32_t> flagWords;
    // The index goes into bits the random mask does not touch, so the words differ from each
    // other.
    for (uint32_t i = 0; i < shape.flagWords; ++i)
        flagWords.push_back(TSR_FILE_EXISTS | (i << 8) | (uint32_t(random()) & 0x00F00000));
    BlockSet set;
    for (uint32_t i = 0; i < shape.count; ++i) {
        BlockEntry block{};
        block.offset = int64_t(random() % (shape.maxOffset + 1));
        block.size = int64_t(random() % (uint64_t(1) << 32));
        // The + 1 lets the stored size equal the size and keeps the divisor above zero for an
        // empty block.
        block.sizealloc = int64_t(random() % (uint64_t(block.size) + 1));
        block.flags = flagWords[i < shape.flagWords ? i : random() % shape.flagWords];
        block.fileTime = random();
        block.crc32 = uint32_t(random());
        for (uint8_t& byte : block.md5)
            byte = uint8_t(random());
        block.md5Checked = uint8_t(random() & 1);
        block.patch = uint8_t(random() & 1);
        set.blocks.push_back(block);
        set.names.push_back("Data\\Folder" + std::to_string(i % 37) + "\\file" + std::to_string(i) +
                            ".bin");
    }
    return set;
}

BuiltTables BuildTables(const BlockSet& set, uint32_t archiveFlags)
{
    BuiltTables tables;
    const uint32_t count = uint32_t(set.blocks.size());
    std::vector<const char*> names;
    for (const std::string& name : set.names)
        names.push_back(name.c_str());
    // The HET is built against the finished BET, so the order matters; a failure leaves built
    // false and both byte vectors empty.
    if (!BuildBlockEntryTable(set.blocks.data(), count, archiveFlags, &tables.bet) ||
        !BuildHashEntryTable(names.data(), count, &tables.het, &tables.bet))
        return tables;
    tables.betBytes.resize(GetBlockTableBytes(tables.bet));
    tables.hetBytes.resize(GetHashEntryTableBytes(tables.het));
    tables.built =
        SaveBlockTableToBuffer(tables.bet, tables.betBytes.data(), tables.betBytes.size()) &&
        SaveHashEntryTableToBuffer(tables.het, tables.hetBytes.data(), tables.hetBytes.size());
    return tables;
}

void Put(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    StoreLE32(bytes.data() + offset, value);
}

std::vector<std::string> AbsentNames(uint32_t count)
{
    std::vector<std::string> names;
    // The names of MakeBlockSet begin with Data and end in .bin, so none can match these.
    for (uint32_t i = 0; i < count; ++i)
        names.push_back("Absent/name-" + std::to_string(i) + ".txt");
    return names;
}

} // namespace TesralTest
