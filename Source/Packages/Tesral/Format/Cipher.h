// Word cipher of the archive tables and of encrypted member data.
//
// The cipher works on little-endian 32-bit words under a 32-bit key; a trailing remainder of 1 to
// 3 bytes stays plain. It keeps no state between calls, so it is safe from any thread. The buffer
// need not be aligned.
#pragma once

#include <cstdint>

namespace Kestrave::Tesral {

// Decrypts length / 4 words in place.
void DecryptBlock(void* words, uint32_t length, uint32_t key);
// Encrypts length / 4 words in place; DecryptBlock with the same key restores them.
void EncryptBlock(void* words, uint32_t length, uint32_t key);

} // namespace Kestrave::Tesral
