// Little-endian loads and stores of the archive format over unaligned byte buffers, and the byte
// copies of its packed arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Packages/Util/ByteOrder.h"

namespace System_SFile {

using Kestrave::Util::LoadLE16;
using Kestrave::Util::LoadLE32;
using Kestrave::Util::LoadLE64;
using Kestrave::Util::StoreLE16;
using Kestrave::Util::StoreLE32;
using Kestrave::Util::StoreLE64;

// memcpy that also takes the null pointers of empty arrays.
inline void CopyBytes(void* dest, const void* source, size_t length)
{
    if (length != 0)
        std::memcpy(dest, source, length);
}

} // namespace System_SFile
