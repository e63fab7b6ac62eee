// The MD5 of a whole file, read in 1 MiB blocks through the core file functions.
#include "FileReaderBase.h"
#include "Packages/Util/MD5.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"

namespace Vellicor {

// Feeds a file block by block into an MD5 context and writes the digest as text, so memory use
// stays at one block whatever the file size. The output is emptied before the open, which is why a
// failed open leaves an empty string. The caller's buffer needs 33 bytes for the 32 digits and the
// terminating zero.
bool GetFileMD5(const char* path, char* output, size_t size)
{
    if (path == nullptr || output == nullptr)
        return false;
    if (size > 0)
        output[0] = '\0';

    Kestrave::File::StreamRecord* stream = nullptr;
    const uint32_t mode = Kestrave::File::Perm::read | Kestrave::File::Share::read |
                          Kestrave::File::Mode::openExisting;
    if (!Kestrave::File::Open(path, mode, &stream))
        return false;

    constexpr int32_t kBlockSize = 1048576;
    void* buffer = Kestrave::Memory::Allocate(kBlockSize, 0, __FILE__, __LINE__, "GetFileMD5");
    Kestrave::Util::MD5 context;
    Kestrave::Util::MD5::Init(&context);
    for (;;) {
        // Holds the wanted size going in and the size read coming out, so it must be reset for
        // each block.
        int32_t count = kBlockSize;
        if (!Kestrave::File::Read(stream, buffer, &count))
            break;
        Kestrave::Util::MD5::Update(&context, buffer, static_cast<uint32_t>(count));
        // A short block is taken as the end: a file of 2.5 MiB takes three reads, the last giving
        // 524288 bytes.
        if (count != kBlockSize)
            break;
    }
    uint8_t digest[Kestrave::Util::MD5::SIZE];
    Kestrave::Util::MD5::Final(&context, digest);
    Kestrave::Util::MD5ToString(digest, output, static_cast<int32_t>(size));

    Kestrave::Memory::Free(buffer, 0, __FILE__, __LINE__, "GetFileMD5");
    Kestrave::File::Close(stream);
    return true;
}

} // namespace Vellicor
