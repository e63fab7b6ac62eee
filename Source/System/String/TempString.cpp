// Temporary string holders: inline storage for short strings, a new[] block for longer ones.
#include "System/String/String.h"

#include <cstdint>

namespace Kestrave::String {

TempString::TempString() : m_size(1), m_data(m_inline)
{
    m_inline[0] = '\0';
}

TempString::TempString(const char* s) : TempString()
{
    Assign(s);
}

TempString::~TempString()
{
    if (m_data != m_inline)
        delete[] m_data;
}

void TempString::Assign(const char* s)
{
    if (m_data != m_inline) {
        delete[] m_data;
        m_data = m_inline;
    }
    m_size = Length(s) + 1;
    m_data = m_size <= kInlineSize ? m_inline : new char[m_size];
    Copy(m_data, s, m_size);
}

TempWideString::TempWideString() : m_count(1), m_data(m_inline)
{
    m_inline[0] = 0;
}

TempWideString::TempWideString(const char* s) : TempWideString()
{
    Assign(s);
}

TempWideString::~TempWideString()
{
    if (m_data != m_inline)
        delete[] m_data;
}

void TempWideString::Assign(const char* s)
{
    if (m_data != m_inline) {
        delete[] m_data;
        m_data = m_inline;
    }
    // Every UTF-16 unit comes from at least one UTF-8 byte, so length + 1 units always suffice.
    m_count = Length(s) + 1;
    m_data = m_count <= kInlineCount ? m_inline : new uint16_t[m_count];
    uint32_t units = m_count < UINT32_MAX ? static_cast<uint32_t>(m_count) : UINT32_MAX;
    ConvertUTF8ToUTF16(m_data, units, s, -1, nullptr, nullptr);
}

} // namespace Kestrave::String
