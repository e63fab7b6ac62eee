// The metadata and delta layers of archive members. A member whose block flags carry metadata bits
// begins with a 28-byte little-endian record; the only kind is the delta file, whose stored data
// is a patch against another version of the same file. Reading such a member yields the patched
// result: the metadata layer reads the record on the first Read (or at Open in raw delta mode) and
// moves the handle once onto a stack with the delta layer, which opens the base file through the
// archive list after the member's own archive, applies the chain of patches deepest first and
// checks the source, patch and target MD5s. Writing with the delta flag stores a patch and its
// record, and completes the member's block entry at Close.
//
// The functions that follow a delta chain from a member: DeltaSourceOf (the next base file of an
// open member, after its first read or a raw-mode open), GetDeltaMD5s, and the reads of the delta
// layer themselves.
#pragma once

#include <cstdint>

#include "Packages/Tesral/IO/StackedTesral.h"

namespace System_Tesral {

extern const IOStackLayer s_metadataLayer;
extern const IOStackLayer s_deltaLayer;

// Block flag of a delta member (within the metadata bits 0x00F00000).
constexpr uint32_t TSR_FILE_DELTA = 0x00100000;
// Raw delta mode, as an archive's open flag or a member's open flag: the patch bytes are read as
// they are, with the patch's size.
constexpr uint32_t kOpenRawDelta = 0x2000;
constexpr uint32_t IS_DELTA_FILE = 0x80000000;
constexpr uint32_t kMetadataRecordSize = 28;
// Bytes read for the record at most.
constexpr uint32_t kMetadataReadSize = 256;

// The per-file metadata record, as stored little-endian at the start of the member's data.
struct FileMetadata
{
    uint16_t recordSize = kMetadataRecordSize;
    uint8_t version = 0;
    uint8_t reserved = 0;
    uint32_t extendedFlags = IS_DELTA_FILE;
    uint32_t deltaSize = 0;
    uint8_t deltaMD5[16] = {};
};

void EncodeFileMetadata(const FileMetadata& record, uint8_t out[kMetadataRecordSize]);
FileMetadata DecodeFileMetadata(const uint8_t bytes[kMetadataRecordSize]);

// Raw delta mode: by the member's open flag or its archive's flag.
inline bool RawDeltaMode(const StackedHandle* handle, uint32_t openFlags)
{
    return (openFlags & kOpenRawDelta) ||
           (handle->archivePtr != nullptr && (handle->archivePtr->m_flags & kOpenRawDelta));
}

// Reads the record of a member still on its metadata stack and moves the handle onto its delta
// stack (true at once when it is there already). Failures: 104 for a failed or short read, 131 for
// a record of another version or kind, or the delta layer's open failure.
bool ReadAndInitializeMetadata(StackedHandle* handle, uint32_t openFlags = 0);

// The member's block entry as its archive lists it: once a delta member's record is read, its
// handle's entry describes the patch bytes behind the record instead.
System_SFile::BlockEntry ListedBlockEntry(const StackedHandle* handle);

// The open base file of a delta member (null for other members and while none is open).
StackedHandle* DeltaSourceOf(const StackedHandle* handle);
// The source and target MD5s of the member's patch (read from it when a raw-mode open has not
// yet); false without delta data or when the patch has no usable "MD5_" chunk.
bool GetDeltaMD5s(const StackedHandleRef* holder, uint8_t sourceMD5[16], uint8_t targetMD5[16]);

// Called after every successful patch with the result, its size, the member and its MD5.
using PatchAppliedCallback = void (*)(const uint8_t* bytes, uint64_t size, StackedHandle* handle,
                                      const uint8_t targetMD5[16]);
void SetPatchAppliedCallback(PatchAppliedCallback callback);

} // namespace System_Tesral
