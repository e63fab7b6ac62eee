// Storage of the archive library's benchmarks: one member at archive-relative 512, named in a
// 4-entry hash table, with its block entry and a version-1 header.
#pragma once

#include <cstdint>
#include <vector>

#include "Packages/Tesral/Format/Cipher.h"
#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/Format/NameHash.h"
#include "Packages/Tesral/Format/TsrFormat.h"

namespace TesralBench {

constexpr uint32_t kBenchMemberOffset = 512;

// Lays out the header, the member's stored bytes and the tables; `block` gives the member's
// flags and sizes (its offset is set here).
inline std::vector<uint8_t> SingleMemberStorage(const std::vector<uint8_t>& member,
                                                const char* name, System_SFile::BlockEntry block,
                                                uint16_t sectorShift)
{
    std::vector<uint8_t> storage(kBenchMemberOffset, 0);
    storage.insert(storage.end(), member.begin(), member.end());
    const uint64_t hashPos = storage.size();
    std::vector<uint8_t> hash(4 * 16, 0xFF);
    System_SFile::HashEntry entry = {
        Kestrave::Tesral::HashString(name, 1), Kestrave::Tesral::HashString(name, 2), 0, 0, 0, 0};
    const uint32_t slot = Kestrave::Tesral::HashString(name, 0) & 3;
    System_SFile::WriteHashEntry(entry, hash.data() + 16 * slot);
    Kestrave::Tesral::EncryptBlock(hash.data(), uint32_t(hash.size()),
                                   Kestrave::Tesral::Format::kHashTableKey);
    storage.insert(storage.end(), hash.begin(), hash.end());
    const uint64_t blockPos = storage.size();
    block.offset = kBenchMemberOffset;
    uint8_t blockBytes[16];
    uint16_t high = 0;
    System_SFile::WriteBlockEntry(block, blockBytes, &high);
    Kestrave::Tesral::EncryptBlock(blockBytes, 16, Kestrave::Tesral::Format::kBlockTableKey);
    storage.insert(storage.end(), blockBytes, blockBytes + 16);
    System_SFile::ArchiveHeader header;
    header.version = 1;
    header.sectorSizeShift = sectorShift;
    header.hashTablePos = hashPos;
    header.blockTablePos = blockPos;
    header.hashTableCount = 4;
    header.blockTableCount = 1;
    header.archiveSize32 = uint32_t(storage.size());
    System_SFile::WriteArchiveHeader(header, storage.data(), storage.size());
    return storage;
}

} // namespace TesralBench
