// RawBuffer and FileBuffer.
#include "Packages/URL/DownloadBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Platform/UrlLoading/UrlLoading.h"
#include "System/Debug/Assert.h"
#include "System/File/FileTypes.h"

namespace Kestrave::URL {

// Collects downloaded bytes either in a malloc block or in a file. RawBuffer works through
// m_Store, which points to its own store or the caller's, and keeps the used count apart from the
// allocated size. FileBuffer must be opened before it accepts data, and writes each block at the
// offset it has reached so far.
RawBuffer::RawBuffer() : m_Own{0, nullptr}, m_Store(&m_Own), m_Used(0) {}

RawBuffer::RawBuffer(ByteStore* store) : m_Own{0, nullptr}, m_Store(store), m_Used(0) {}

RawBuffer::~RawBuffer()
{
    // Only the buffer's own block is freed; a caller's store keeps its data, and m_Own.data is
    // then null.
    free(m_Own.data);
}

void RawBuffer::Resize(uint64_t size)
{
    if (size == 0) {
        free(m_Store->data);
        m_Store->data = nullptr;
    } else {
        void* data = realloc(m_Store->data, size);
        if (!data)
            KESTRAVE_ASSERT_FAILED("block != NULL", "Out of memory");
        m_Store->data = static_cast<uint8_t*>(data);
        Platform::UrlLoading::AdviseHugePages(data, size);
    }
    m_Store->size = size;
    // Shrinking below the used count cuts it, so it does not pass the store's size.
    m_Used = std::min(m_Used, size);
}

void RawBuffer::Reserve(uint64_t size)
{
    if (m_Store->size < size)
        Resize(size);
}

void RawBuffer::AdoptStore(uint8_t* data, uint64_t capacity, uint64_t size)
{
    KESTRAVE_ASSERT(m_Used == 0);
    // With a store of 100 bytes, a body of 40 and a capacity of 64, the block grows to 100.
    // Appending those 40 bytes from the store's start then moves nothing.
    const uint64_t storeSize = std::max(m_Store->size, size);
    if (capacity != storeSize) {
        void* resized = realloc(data, static_cast<size_t>(storeSize));
        if (!resized)
            KESTRAVE_ASSERT_FAILED("block != NULL", "Out of memory");
        data = static_cast<uint8_t*>(resized);
    }
    free(m_Store->data);
    m_Store->data = data;
    m_Store->size = storeSize;
}

bool RawBuffer::Append(const void* data, int32_t length)
{
    if (length <= 0)
        return true;
    const uint64_t needed = m_Used + static_cast<uint64_t>(length);
    // The block may lie in the store itself: keep its offset across the reallocation.
    const uint8_t* source = static_cast<const uint8_t*>(data);
    const bool inside =
        m_Store->data && source >= m_Store->data && source < m_Store->data + m_Store->size;
    const uint64_t offset = inside ? static_cast<uint64_t>(source - m_Store->data) : 0;
    // Growth is to the exact need, so appends without a prior Reserve reallocate each time.
    if (m_Store->size < needed)
        Resize(needed);
    if (inside)
        source = m_Store->data + offset;
    // A block already at its place (a store taken over from the transfer) needs no move.
    if (source != m_Store->data + m_Used)
        memmove(m_Store->data + m_Used, source, static_cast<size_t>(length));
    m_Used = needed;
    return true;
}

// On a caller's store this frees the caller's block too, leaving it null with size 0.
void RawBuffer::Clear()
{
    Resize(0);
    m_Used = 0;
}

FileBuffer::FileBuffer(const char* path) : m_Written(0), m_Path(path ? path : ""), m_Stream(nullptr)
{}

FileBuffer::~FileBuffer()
{
    Finish();
}

bool FileBuffer::Open()
{
    Finish();
    if (!Kestrave::File::CreateParentDirectories(m_Path.c_str()))
        return false;
    return Kestrave::File::Open(m_Path.c_str(),
                                Kestrave::File::Perm::write | Kestrave::File::Mode::createAlways,
                                &m_Stream);
}

bool FileBuffer::Append(const void* data, int32_t length)
{
    if (!m_Stream)
        return false;
    int32_t count = length;
    if (!Kestrave::File::WriteAt(m_Stream, data, static_cast<int64_t>(m_Written), &count, 0))
        return false;
    // Advances by the count WriteAt leaves; a failed write returns earlier and keeps the offset.
    m_Written += static_cast<uint64_t>(count);
    return true;
}

void FileBuffer::Finish()
{
    if (m_Stream) {
        Kestrave::File::Close(m_Stream);
        m_Stream = nullptr;
    }
}

// Once the stream is closed the count stays, so GetSize still reports what was written.
void FileBuffer::Clear()
{
    if (m_Stream)
        m_Written = 0;
}

} // namespace Kestrave::URL
