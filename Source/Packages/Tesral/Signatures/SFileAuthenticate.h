// The archive signature checks: the signature block after the archive's end verified against
// the SHA-1 of [header, end) and the caller's text, with the caller's public key or the library's
// signature key setting (by default the built-in key). Results: 0 no check took place, 1 the
// signature does not match, 5 authentic. Signing is not part of this library.
//
// The stored format fixes what a signature covers and how: the user-data area in front of the
// header is not covered, and the digest is SHA-1.
#pragma once

#include <cstdint>
#include <vector>

#include "Packages/Tesral/ArchiveLock.h"

namespace System_Tesral {
class StackedHandleRef;
}

constexpr uint32_t SFILE_AUTH_UNCHECKED = 0;
constexpr uint32_t SFILE_AUTH_MISMATCH = 1;
constexpr uint32_t SFILE_AUTH_AUTHENTIC = 5;

bool SFileAuthenticateArchive(HSArchive archive, uint32_t* result);
// With neither modulus nor exponent the signature key setting is used. A null, empty or zero
// modulus is refused with result 0. An archive open for changes is not checked.
bool SFileAuthenticateArchiveWithKey(HSArchive archive, uint32_t* result, const uint8_t* modulus,
                                     uint32_t modulusLength, const uint8_t* exponent,
                                     uint32_t exponentLength, const char* text);
bool SFileAuthenticateArchiveEx(System_Tesral::ArchiveLock& lock, uint32_t* result,
                                const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* text);
bool SFileSignArchive(HSArchive archive);
bool SFileSetArchiveSigningKey(HSArchive archive, const uint8_t* first, uint32_t firstLength,
                               const uint8_t* second, uint32_t secondLength, const uint8_t* third,
                               uint32_t thirdLength, const char* text);
bool SFileRepairSignatureRange(const System_Tesral::StackedHandleRef* holder, int64_t offset,
                               int64_t length);
uint32_t SFileGetSignatureBlockSize(uint32_t keyLength);
