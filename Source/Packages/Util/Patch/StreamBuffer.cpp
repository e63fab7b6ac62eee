// Patch bytes pulled lazily from their stream, or borrowed from caller memory.
#include <cstring>

#include "Packages/Util/ByteOrder.h"
#include "Packages/Util/Patch/Patch.h"
#include "System/Memory/Memory.h"

namespace Kestrave::Patch {

// Gives patch readers bounds-checked access to bytes by offset. Data is the single gate, and
// ReadU32 goes through it; m_Filled marks how much of m_Buffer holds valid bytes, which Data
// extends from m_Source on demand. A buffer made by FromMemory starts out full, so it never reads
// its source.
NullStream& NullStream::Instance()
{
    static NullStream instance;
    return instance;
}

std::unique_ptr<StreamBuffer> StreamBuffer::FromStream(IStream* source)
{
    std::unique_ptr<StreamBuffer> buffer(new StreamBuffer);
    buffer->m_Source = source ? source : &NullStream::Instance();
    buffer->m_Size = buffer->m_Source->GetSize();
    // An empty stream still gets a one-byte allocation.
    buffer->m_Buffer = static_cast<uint8_t*>(Memory::Allocate(
        buffer->m_Size ? buffer->m_Size : 1, 0, __FILE__, __LINE__, "Patch::StreamBuffer"));
    buffer->m_Owns = true;
    return buffer;
}

std::unique_ptr<StreamBuffer> StreamBuffer::FromMemory(const void* data, uint32_t size)
{
    std::unique_ptr<StreamBuffer> buffer(new StreamBuffer);
    buffer->m_Buffer = static_cast<uint8_t*>(const_cast<void*>(data));
    buffer->m_Size = data ? size : 0;
    buffer->m_Filled = buffer->m_Size;
    buffer->m_Source = &NullStream::Instance();
    return buffer;
}

StreamBuffer::~StreamBuffer()
{
    if (m_Owns)
        Memory::Free(m_Buffer, 0, __FILE__, __LINE__, "Patch::StreamBuffer");
}

const uint8_t* StreamBuffer::Data(uint64_t offset, uint64_t length)
{
    // Subtracting instead of adding keeps a huge offset or length from wrapping past the check.
    if (offset > m_Size || length > m_Size - offset)
        return nullptr;
    const uint64_t end = offset + length;
    if (end > m_Filled) {
        // Bytes are filled without gaps: with 16 filled, Data(56, 40) reads 80 bytes at offset 16.
        // m_Filled moves only after a successful read.
        if (!m_Source->Read(m_Filled, m_Buffer + m_Filled, uint32_t(end - m_Filled)))
            return nullptr;
        m_Filled = uint32_t(end);
    }
    return m_Buffer + offset;
}

bool StreamBuffer::ReadU32(uint64_t offset, uint32_t* value)
{
    const uint8_t* p = Data(offset, 4);
    if (!p)
        return false;
    *value = Util::LoadLE32(p);
    return true;
}

} // namespace Kestrave::Patch
