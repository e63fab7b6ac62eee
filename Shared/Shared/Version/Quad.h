// Quad: a four-part version number such as 1.2.3.4 (file and product versions, version cells of the
// report). Four signed 32-bit components, most significant first; -1 marks a missing component.
#pragma once

#include <cstdint>
#include <string>

#include "Kestrave/Sys/Allocator_STL.h"

class Quad
{
public:
    using String =
        std::basic_string<char, std::char_traits<char>, Kestrave::Memory::AllocSTL<char>>;

    static constexpr int32_t k_invalidValue = -1;
    // All four components k_invalidValue; what a text that is no valid version parses to.
    static const Quad k_invalid;

    constexpr Quad() : m_values{k_invalidValue, k_invalidValue, k_invalidValue, k_invalidValue} {}
    constexpr Quad(int32_t v0, int32_t v1, int32_t v2, int32_t v3) : m_values{v0, v1, v2, v3} {}
    explicit Quad(const int32_t (&values)[4]);
    // Parses "%d.%d.%d.%d"; fewer than four numbers, or a negative one, give k_invalid.
    explicit Quad(const char* text);
    Quad(const Quad& other);
    Quad(Quad&& other) noexcept;
    Quad& operator=(const Quad& other);
    ~Quad();

    // Sets every component; clearTo must be 0 or more, or k_invalidValue.
    void Clear(int32_t clearTo);

    int32_t Size() const { return 4; }
    int32_t operator[](int32_t index) const;
    int32_t& operator[](int32_t index);

    bool IsValid() const;
    // -1, 0 or 1, comparing the components as signed numbers from the most significant one.
    int Compare(const Quad& other) const;
    bool operator==(const Quad& other) const { return Compare(other) == 0; }
    bool operator!=(const Quad& other) const { return Compare(other) != 0; }
    bool operator<(const Quad& other) const { return Compare(other) == -1; }
    bool operator>(const Quad& other) const { return Compare(other) == 1; }
    bool operator<=(const Quad& other) const { return Compare(other) != 1; }
    bool operator>=(const Quad& other) const { return Compare(other) != -1; }

    // The components in decimal joined by '.'.
    String ToString() const;
    // Copies the four components to out and returns it; null copies nothing and gives null.
    int32_t* CopyTo(int32_t* out) const;

private:
    int32_t Checked(int32_t index) const;

    int32_t m_values[4];
    String* m_text = nullptr; // a cached text form; owned, never filled by this class
};
