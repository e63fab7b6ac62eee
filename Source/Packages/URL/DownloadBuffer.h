// Download targets of the HTTP client: a byte store in memory (RawBuffer), a file (FileBuffer) and
// a string (StringBuffer_T).
#pragma once

#include <cstdint>
#include <string>

#include "System/File/File.h"

namespace Kestrave::URL {

class IDownloadBuffer
{
public:
    virtual ~IDownloadBuffer() = default;
    virtual uint64_t GetSize() = 0;
    virtual void Reserve(uint64_t size) = 0;
    virtual bool Append(const void* data, int32_t length) = 0;
    virtual void Finish() = 0;
    virtual void Clear() = 0;
};

// A byte store: the buffer's own, or one the caller supplies (and then owns).
struct ByteStore
{
    uint64_t size;
    uint8_t* data;
};

class RawBuffer : public IDownloadBuffer
{
public:
    RawBuffer();
    // Works on the caller's store; its data pointer must come from malloc (or be null).
    explicit RawBuffer(ByteStore* store);
    ~RawBuffer() override;
    RawBuffer(const RawBuffer&) = delete;
    RawBuffer& operator=(const RawBuffer&) = delete;

    uint64_t GetSize() override { return m_Used; }
    void Reserve(uint64_t size) override;
    bool Append(const void* data, int32_t length) override;
    void Finish() override {}
    void Clear() override;

    const uint8_t* Data() const { return m_Store->data; }

private:
    friend class WholeBody;
    // Makes the block from malloc (capacity bytes, the first size of them a body about to be
    // appended) the store, in place of the old one, while no byte is used: the store then has the
    // size that Reserve and Append would have left, max(old size, size).
    void AdoptStore(uint8_t* data, uint64_t capacity, uint64_t size);
    // Reallocates the store to exactly the size, keeping min(old, new) bytes; 0 frees it.
    void Resize(uint64_t size);

    ByteStore m_Own;
    ByteStore* m_Store;
    uint64_t m_Used;
};

class FileBuffer : public IDownloadBuffer
{
public:
    explicit FileBuffer(const char* path);
    ~FileBuffer() override;
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;

    // Creates the parent folders and opens the file for writing, truncating it.
    bool Open();
    uint64_t GetSize() override { return m_Written; }
    void Reserve(uint64_t) override {}
    bool Append(const void* data, int32_t length) override;
    void Finish() override;
    void Clear() override;

private:
    uint64_t m_Written;
    std::string m_Path;
    Kestrave::File::StreamRecord* m_Stream;
};

template <typename String> class StringBuffer_T : public IDownloadBuffer
{
public:
    StringBuffer_T() : m_Target(&m_Own) {}
    explicit StringBuffer_T(String* target) : m_Target(target) {}

    uint64_t GetSize() override { return m_Target->size(); }
    void Reserve(uint64_t size) override { m_Target->reserve(size); }
    bool Append(const void* data, int32_t length) override
    {
        m_Target->append(static_cast<const char*>(data), static_cast<size_t>(length));
        return true;
    }
    void Finish() override {}
    void Clear() override { m_Target->clear(); }

    const String& Text() const { return *m_Target; }

private:
    String m_Own;
    String* m_Target;
};

using StringBuffer = StringBuffer_T<std::string>;

} // namespace Kestrave::URL
