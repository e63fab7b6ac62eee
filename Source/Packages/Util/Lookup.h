// Bob Jenkins' lookup2 and lookup3 hashes over bytes and 32-bit words.
//
// The archive library's name hash and the core hash map use HashLittle2. Every function reads
// exactly the bytes it is given (never past their end) and gives the published results; a null
// pointer hashes like an empty input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrave::Util {

// lookup2 (golden-ratio start value).
uint32_t Lookup2(const void* data, uint32_t length, uint32_t initval);
uint32_t Lookup2(const char* text, uint32_t initval);
// lookup2 with ASCII 'A'-'Z' read as 'a'-'z'.
uint32_t Lookup2NoCase(const void* data, uint32_t length, uint32_t initval);

// lookup3 over 32-bit words.
uint32_t HashWord(const uint32_t* words, size_t count, uint32_t initval);
// The values behind pc and pb are the two seeds going in and the two results coming out.
void HashWord2(const uint32_t* words, size_t count, uint32_t* pc, uint32_t* pb);

// lookup3 over bytes, little-endian word order.
uint32_t HashLittle(const void* data, size_t length, uint32_t initval);
void HashLittle2(const void* data, size_t length, uint32_t* pc, uint32_t* pb);
// lookup3 over bytes, big-endian word order.
uint32_t HashBig(const void* data, size_t length, uint32_t initval);

} // namespace Kestrave::Util
