// The header scan of an archive's storage file.
//
// The scan reads 4096 bytes at a time and looks at every multiple of 512 from the start. A
// user-data header moves the scan by its distance, which must be a non-zero multiple of 512 (any
// other distance is no header: the scan would loop on 0 and lose the alignment otherwise), and
// its area must end inside the storage (else it is no header either). With
// "last archive" the scan moves behind every valid archive by at least 512 bytes, so that an
// archive claiming the size 0 cannot hold it in place.
#include "Packages/Tesral/Archive/ArchiveScan.h"

#include <algorithm>
#include <cstring>

#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/Repair/RepairOnDemand.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/Util/MD5.h"
#include "System/Debug/ErrorStack.h"
#include "System/Log/Log.h"

namespace System_SFile {

using System_Tesral::ReportErrorFormat;
using System_Tesral::StackedHandle;

namespace {

// One read covers eight scan positions: at the last of them, 3584 bytes in, 512 bytes remain,
// which still holds a full header of 208 bytes.
constexpr uint32_t kScanRead = 4096;
// Fewer bytes than this at a position end the scan.
constexpr uint32_t kScanMinimum = 44;
constexpr int32_t kTransportCategory = 21;

bool RepairOff()
{
    return System_TSRGlobals::GetGlobals()->repairOff != 0;
}

bool IsStreamed(StackedHandle* storage)
{
    return storage->stream != nullptr &&
           System_Tesral::GetStreamingSeam().isStreamed(storage->stream);
}

uint64_t AlignUp512(uint64_t value)
{
    // Adds 511 and clears the low nine bits, which works because the alignment is a power of two:
    // 1000 becomes 1024, and 1024 stays.
    return (value + kHeaderAlignment - 1) & ~uint64_t(kHeaderAlignment - 1);
}

// The bytes of the storage around the scan position.
struct ScanBuffer
{
    uint8_t bytes[kScanRead];
    // A negative start marks the buffer as empty. Setting it to -1 makes the next Fill read the
    // storage again, which is needed after a repair has changed it.
    int64_t start = -1;
    uint32_t length = 0;

    // The bytes at position that lie in the buffer.
    uint32_t Available(int64_t position) const
    {
        if (start < 0 || position < start || position >= start + int64_t(length))
            return 0;
        return uint32_t(start + int64_t(length) - position);
    }
};

// Walks m_position through the storage. Fill makes sure that a header's bytes at m_position are in
// the buffer, AtPosition judges them and moves on, and Run repeats the two until a header is
// taken, the storage ends or a step fails.
class Scanner
{
public:
    Scanner(Archive* archive, uint32_t flags) : m_archive(archive), m_flags(flags) {}

    bool Run();

private:
    enum class Step
    {
        Next,  // go on at m_position
        End,   // the storage has ended
        Fail,  // failed, the reason reported
        Found, // a valid header at m_position
    };

    Step Fill();
    Step AtPosition();
    bool IsValidHeader(const uint8_t* bytes, uint32_t available, ArchiveHeader* header);
    bool Take(const ArchiveHeader& header);
    bool NotArchive();

    Archive* m_archive;
    uint32_t m_flags;
    ScanBuffer m_buffer;
    int64_t m_storageSize = 0;
    int64_t m_position = 0;
    // Set for the second visit in a last-archive scan: Run returns to m_lastArchive and AtPosition
    // then accepts the header it had passed over.
    bool m_takeFirst = false;
    bool m_seenArchive = false;
    int64_t m_lastArchive = 0;
    // The repair of a missing header at the start position (0x8) is tried once per open.
    bool m_headerRepairTried = false;
    ArchiveHeader m_found;
    uint8_t m_foundBytes[kHeaderSizeV3] = {};
};

bool Scanner::NotArchive()
{
    ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_NOT_ARCHIVE,
                      "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s", m_archive->m_name);
    return false;
}

Scanner::Step Scanner::Fill()
{
    if (m_position + kScanMinimum > m_storageSize)
        return Step::End;
    const uint32_t wanted = uint32_t(std::min<int64_t>(kHeaderSizeV3, m_storageSize - m_position));
    // A header that would be cut at the end of the buffer causes a new read from m_position. Close
    // to the storage's end less is asked for: with 100 bytes left, 100 are enough.
    if (m_buffer.Available(m_position) >= wanted)
        return Step::Next;
    StackedHandle* storage = m_archive->m_storageHandle;
    if ((m_archive->m_flags & SFILE_ARCHIVE_STREAMED) &&
        IsRangeLocal(storage, m_position, kScanRead) != 1) {
        ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_NOT_LOCAL, "OpenArchive - not local");
        return Step::Fail;
    }
    System_Tesral::StackParms parms = {};
    parms.op = System_Tesral::kOpRead;
    parms.buffer = m_buffer.bytes;
    parms.offset = m_position;
    parms.amount = uint32_t(std::min<int64_t>(kScanRead, m_storageSize - m_position));
    const bool read = System_Tesral::SendHandleRequest(storage, &parms);
    // A transport error must not look like the end of the storage, which would be reported as no
    // archive; other failed reads count as zero bytes and do end the scan.
    if (!read && Kestrave::Debug::ForEachErrorInCategory(Kestrave::Debug::GetErrorStack(),
                                                         kTransportCategory, nullptr, nullptr)) {
        ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_NOT_LOCAL, "OpenArchive - HTTP error - %s",
                          m_archive->m_name);
        return Step::Fail;
    }
    m_buffer.start = m_position;
    m_buffer.length = read ? std::min<uint32_t>(parms.amount, kScanRead) : 0;
    if (m_buffer.length < kScanMinimum)
        return Step::End;
    return Step::Next;
}

bool Scanner::IsValidHeader(const uint8_t* bytes, uint32_t available, ArchiveHeader* header)
{
    // Zero padding lets a short header at the storage's end be examined with the same fixed
    // offsets, without reading past the available bytes.
    uint8_t copy[kHeaderSizeV3] = {};
    std::memcpy(copy, bytes, std::min<uint32_t>(available, kHeaderSizeV3));
    const uint16_t version = uint16_t(copy[12] | copy[13] << 8);
    const uint32_t size =
        uint32_t(copy[4] | copy[5] << 8 | copy[6] << 16 | uint32_t(copy[7]) << 24);
    // The hash is checked for full 208-byte headers of version 3 and up: bytes 192 to 207 hold the
    // MD5 of the first 192. Older or shorter headers go straight to the parser.
    if (version >= 3 && size >= kHeaderSizeV3 && available >= kHeaderSizeV3) {
        uint8_t digest[Kestrave::Util::MD5::SIZE];
        Kestrave::Util::MD5::Compute(digest, copy, 192);
        if (std::memcmp(digest, copy + 192, sizeof(digest)) != 0) {
            ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_NOT_ARCHIVE,
                              "%s - Failed to validate archive header hash - %s", "s_OpenArchive",
                              m_archive->m_name);
            // Every candidate gets its own repair; it reads the fetched header into the copy,
            // which is judged from there on.
            if (IsStreamed(m_archive->m_storageHandle) || RepairOff())
                return false;
            System_Tesral::StackedHandleRef holder(m_archive->m_storageHandle);
            m_buffer.start = -1;
            if (!System_Tesral::HandleTSRHeaderV3Error(&holder, copy, m_position, kHeaderSizeV3))
                return false;
        }
    }
    if (!ParseArchiveHeader(copy, std::min<uint32_t>(available, kHeaderSizeV3), header))
        return false;
    if (!IsArchiveHeaderPlausible(*header, uint64_t(m_storageSize)))
        return false;
    std::memcpy(m_foundBytes, copy, sizeof(copy));
    // What follows a shorter header is not part of it. For a header of 32 bytes, bytes 32 to 207
    // are cleared so that m_headerBytes holds no foreign data.
    if (header->headerSize < kHeaderSizeV3)
        std::memset(m_foundBytes + header->headerSize, 0, kHeaderSizeV3 - header->headerSize);
    return true;
}

Scanner::Step Scanner::AtPosition()
{
    const uint32_t available = m_buffer.Available(m_position);
    const uint8_t* bytes = m_buffer.bytes + (m_position - m_buffer.start);
    UserDataHeader userData{};
    if (ParseUserDataHeader(bytes, available, &userData) && userData.offsetToTSRData != 0 &&
        userData.offsetToTSRData % kHeaderAlignment == 0 &&
        userData.userDataSize <= m_storageSize - (m_position + kUserDataHeaderSize)) {
        m_archive->m_userDataStart = m_position + kUserDataHeaderSize;
        m_archive->m_userDataSize = userData.userDataSize;
        // The header is now looked for at the target, even with SFILE_ARCHIVE_HEADER_AT_START. A
        // user-data header at 512 with distance 1024 leads to 1536.
        m_position += userData.offsetToTSRData;
        return Step::Next;
    }
    ArchiveHeader header;
    if (available >= 4 && bytes[0] == 'T' && bytes[1] == 'S' && bytes[2] == 'R' &&
        bytes[3] == 0x1A && IsValidHeader(bytes, available, &header)) {
        m_seenArchive = true;
        m_lastArchive = m_position;
        if ((m_flags & SFILE_ARCHIVE_LAST_ARCHIVE) && !m_takeFirst) {
            // An archive at 512 with a size of 1000 ends at 1512, so the scan goes on at 1536. The
            // test below also catches a sum that wraps to a smaller or negative position.
            m_position = int64_t(AlignUp512(uint64_t(m_position) + header.archiveSize64));
            if (m_position <= m_lastArchive)
                m_position = m_lastArchive + kHeaderAlignment;
            return Step::Next;
        }
        m_found = header;
        return Step::Found;
    }
    if (!(m_flags & SFILE_ARCHIVE_HEADER_AT_START)) {
        m_position += kHeaderAlignment;
        return Step::Next;
    }
    // On success the position stays the same and is read afresh. The flag is set before the
    // attempt, so a header that is still bad after it ends in NotArchive instead of a loop.
    if (!m_headerRepairTried && !IsStreamed(m_archive->m_storageHandle) && !RepairOff()) {
        m_headerRepairTried = true;
        if (HandleTSRHeaderError(m_archive->m_storageHandle, m_buffer.start, m_buffer.length)) {
            m_buffer.start = -1;
            return Step::Next;
        }
    }
    NotArchive();
    return Step::Fail;
}

bool Scanner::Take(const ArchiveHeader& header)
{
    Archive* archive = m_archive;
    archive->m_header = header;
    std::memcpy(archive->m_headerBytes, m_foundBytes, sizeof(m_foundBytes));
    archive->m_headerOffset = m_position;
    archive->m_archiveEnd = m_position + int64_t(header.archiveSize64);
    // A shift of 3 gives sectors of 4096 bytes.
    archive->m_sectorSize = kHeaderAlignment << header.sectorSizeShift;
    archive->m_rawChunkMD5Size = header.rawChunkSize;
    archive->m_options.sectorsize = archive->m_sectorSize;
    archive->m_options.setSizeOnCommit = (m_flags & SFILE_ARCHIVE_NO_SIZE_ON_COMMIT) ? 0 : 1;
    archive->m_checksumFlags = Kestrave::Tesral::TSR_ATTRIB_CRC | Kestrave::Tesral::TSR_ATTRIB_MD5;
    archive->m_compressionTypes = {0x02};
    // From here on storage offsets count from the archive's header. The scan itself works with
    // storage positions, so this waits until it has finished, and it comes before the tables are
    // loaded.
    archive->m_storageHandle->dataOffset = m_position;
    if ((m_flags & SFILE_ARCHIVE_LOAD_TABLES) && !InitializeTables(archive)) {
        ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_INIT_TABLES,
                          "OpenArchive - INIT TABLE ERROR - %s", archive->m_name);
        return false;
    }
    // Cleared once the open has succeeded; the table load above still sees it. Views copy the
    // archive's flags and so do not get it either.
    archive->m_flags &= ~SFILE_ARCHIVE_STREAMED;
    return true;
}

bool Scanner::Run()
{
    System_Tesral::StackedHandleRef holder(m_archive->m_storageHandle);
    // With an unknown size the first Fill finds the storage at its end, and the open is reported
    // as no archive.
    if (!System_Tesral::StackedGetSize(&holder, &m_storageSize))
        m_storageSize = 0;
    m_position = m_archive->m_headerOffset;
    for (;;) {
        Step step = Fill();
        if (step == Step::Next)
            step = AtPosition();
        switch (step) {
        case Step::Next:
            continue;
        case Step::Fail:
            return false;
        case Step::Found:
            return Take(m_found);
        case Step::End:
            // m_takeFirst is both the order to accept and the guard: if the storage ends again on
            // the second visit, the scan fails rather than returning once more.
            if ((m_flags & SFILE_ARCHIVE_LAST_ARCHIVE) && m_seenArchive && !m_takeFirst) {
                m_takeFirst = true;
                m_position = m_lastArchive;
                continue;
            }
            return NotArchive();
        }
    }
}

} // namespace

bool ScanForArchive(Archive* archive, uint32_t flags)
{
    Scanner scanner(archive, flags);
    return scanner.Run();
}

bool HandleTSRHeaderError(StackedHandle* storage, int64_t offset, int64_t length)
{
    const char* name = storage->name != nullptr ? storage->name : "";
    Kestrave::Log::Printf(0, "Logs/repair-on-demand.log",
                          "Detected Tesral header error: file = %s, offset = %lld, length = %d\n",
                          name, (long long)offset, int(length));
    if (length <= 31)
        return false;
    // A storage with no stream counts as read-only too; that test comes first because the seam is
    // asked about the stream.
    if (storage->stream == nullptr ||
        System_Tesral::GetStreamingSeam().isStorageReadOnly(storage->stream)) {
        Kestrave::Log::Printf(0, "Logs/repair-on-demand.log",
                              "Could not repair because the storage file (\"%s\") is readonly.\n",
                              name);
        return false;
    }
    System_Tesral::StackedHandleRef holder(storage);
    // The offset is counted from the archive, as reads are, so dataOffset is added to get the
    // position in the storage.
    return System_Tesral::RepairChunk(&holder, offset + storage->dataOffset, length);
}

} // namespace System_SFile
