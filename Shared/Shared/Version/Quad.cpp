// Quad: parsing, comparison, text form and the checked component access.
#include "Shared/Version/Quad.h"

#include "Shared/Version/ScanNumbers.h"
#include "System/Debug/Assert.h"
#include "System/String/String.h"

// Constant-initialised, so it exists before any other static object that copies it.
constinit const Quad Quad::k_invalid;

Quad::Quad(const int32_t (&values)[4]) : m_values{values[0], values[1], values[2], values[3]} {}

// Delegating to k_invalid first means an early return leaves all four components at -1. The
// numbers go into a local array, so a short text such as "1.2.3" leaves no partial version behind.
Quad::Quad(const char* text) : Quad(k_invalid)
{
    if (text == nullptr || *text == '\0')
        return;
    int32_t values[4];
    if (System_Version::ScanDottedNumbers(text, values, 4) != 4)
        return;
    for (int32_t v : values)
        if (v < 0)
            return;
    for (int i = 0; i < 4; ++i)
        m_values[i] = values[i];
}

// m_text is not copied and stays null, so two objects never delete the same string.
Quad::Quad(const Quad& other)
{
    for (int32_t i = 0; i < 4; ++i)
        m_values[i] = other[i];
}

Quad::Quad(Quad&& other) noexcept : m_text(other.m_text)
{
    for (int i = 0; i < 4; ++i)
        m_values[i] = other.m_values[i];
    // Without this, both destructors would delete the same string.
    other.m_text = nullptr;
}

Quad& Quad::operator=(const Quad& other)
{
    for (int32_t i = 0; i < 4; ++i)
        m_values[i] = other[i];
    return *this;
}

Quad::~Quad()
{
    delete m_text;
}

void Quad::Clear(int32_t clearTo)
{
    KESTRAVE_ASSERT(clearTo >= 0 || clearTo == k_invalidValue);
    for (int32_t& v : m_values)
        v = clearTo;
}

// Once the assertions return, index -2 becomes 0 and index 7 becomes 3, so a write through the
// non-const operator[] then changes a real component.
int32_t Quad::Checked(int32_t index) const
{
    KESTRAVE_ASSERT(index >= 0);
    KESTRAVE_ASSERT(index < Size());
    // A handler that returns leaves the access within the four components.
    if (index < 0)
        return 0;
    if (index >= Size())
        return Size() - 1;
    return index;
}

int32_t Quad::operator[](int32_t index) const
{
    return m_values[Checked(index)];
}

int32_t& Quad::operator[](int32_t index)
{
    return m_values[Checked(index)];
}

bool Quad::IsValid() const
{
    for (int32_t v : m_values)
        if (v < 0)
            return false;
    return true;
}

int Quad::Compare(const Quad& other) const
{
    for (int i = 0; i < 4; ++i) {
        if (m_values[i] < other.m_values[i])
            return -1;
        if (m_values[i] > other.m_values[i])
            return 1;
    }
    return 0;
}

// Missing components are printed too: k_invalid gives "-1.-1.-1.-1", which the text constructor
// turns back into k_invalid.
Quad::String Quad::ToString() const
{
    String text;
    for (int i = 0; i < 4; ++i) {
        char buffer[1024];
        Kestrave::String::Format(buffer, "%d", m_values[i]);
        if (i > 0)
            text += '.';
        text += buffer;
    }
    return text;
}

// A non-null out must have room for four values.
int32_t* Quad::CopyTo(int32_t* out) const
{
    if (out == nullptr)
        return nullptr;
    for (int i = 0; i < 4; ++i)
        out[i] = m_values[i];
    return out;
}
