// Test-side fixtures of the archive tables: seeded random block sets with their names, and the
// BET and HET built, saved and parsed back from them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Packages/Tesral/Format/HetBet.h"

namespace TesralTest {

struct BlockSet
{
    std::vector<System_SFile::BlockEntry> blocks;
    std::vector<std::string> names;
};

struct BlockSetShape
{
    uint32_t count;
    uint32_t flagWords;    // distinct flag words, 1 to 5
    uint64_t maxOffset;    // offsets up to this
    uint32_t archiveFlags; // side arrays and MD5-check bits
};

// A block set's shape with the seed of its values, one row of a table of sets.
struct Shape
{
    BlockSetShape shape;
    uint32_t seed;
};

// "Blocks<count>Seed<seed>", the name of a row in a test's output.
std::string ShapeName(const testing::TestParamInfo<Shape>& info);

// Blocks with random offsets and sizes, flag words spread over the blocks (each used at least
// once when there are enough blocks), side-array values and unique names.
BlockSet MakeBlockSet(const BlockSetShape& shape, uint32_t seed);

// The tables of a block set, built and then saved and parsed back.
struct BuiltTables
{
    bool built = false;
    System_SFile::BlockEntryTable bet;
    System_SFile::HashEntryTable het;
    std::vector<uint8_t> betBytes;
    std::vector<uint8_t> hetBytes;
};
BuiltTables BuildTables(const BlockSet& set, uint32_t archiveFlags);

// One change to a valid table's bytes that its parser must refuse.
struct Refusal
{
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
};

// Stores a little-endian word into a table's bytes.
void Put(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

// Names that no block set made by MakeBlockSet holds.
std::vector<std::string> AbsentNames(uint32_t count);

} // namespace TesralTest
