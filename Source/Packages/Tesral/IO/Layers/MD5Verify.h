// Raw-chunk MD5 verification of archive members: in archives whose header carries a raw-chunk MD5
// size K, a member's stored data is divided into chunks of K bytes and one 16-byte MD5 per chunk
// follows the data. A verify handle sits between a member's IO handler and the archive's storage:
// every stored byte a member reads passes through it and is checked chunk by chunk; a member
// written through it gets the MD5s of what it wrote placed behind its data.
//
// A chunk whose MD5 differs goes to the error handler (HandleMD5BlockError) at most three times;
// after each attempt that the handler reports as done the chunk and its MD5 are read again and
// compared again. A read that cannot be verified fails with error 1006 and never hands out the
// unverified bytes.
#pragma once

#include <cstdint>

#include "Packages/Tesral/IO/StackedTesral.h"

namespace System_Tesral {

// The chunk-MD5 layer (STACK_MD5VERIFY): Open, Close, Read, Write, GetPhysicalAddressSpan.
extern const IOStackLayer s_md5VerifyLayer;

// Opens a verify handle for the member on the STACK_MD5VERIFY stack (chunk size above 0; open
// flag 0x4 selects writing). False, with nothing made, when the Open fails.
bool OpenMD5VerifyHandle(StackedHandle* member, uint32_t chunkSize, uint32_t flags,
                         StackedHandleRef* out);

// Puts a verify handle under the member's IO handler: the handler reads (and writes) its stored
// bytes through it from then on. `out` holds the verify handle (the member's handler holds
// another reference). A member without an IO handler gets a plain heap one over the archive's
// storage at its block offset, which the caller deletes when it does not keep it. False when the
// verify handle cannot be opened (nothing is made then); writing with a chunk size of 16 or less
// is refused.
bool AttachMD5Verify(StackedHandle* member, uint32_t chunkSize, uint32_t flags,
                     StackedHandleRef* out);

// Completes a member written through a verify handle: computes the MD5s still missing and writes
// all of them behind the data. True at once for a handle that is not a writing verify handle
// (also null) and for one already completed.
bool FinishChunkMD5s(StackedHandle* verify);

// Replaces the IO handler's source handle and base offset; false without handle or handler.
bool SetHandlerSource(StackedHandle* handle, StackedHandle* source, int64_t baseOffset);
// Sets where the verified data starts in the archive (archive-relative).
void SetMD5VerifyBaseOffset(StackedHandle* verify, int64_t offset);

} // namespace System_Tesral
