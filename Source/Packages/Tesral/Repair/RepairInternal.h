// The pieces that the repair-on-demand functions share: notifications, context texts and the
// way from a handle to its storage stream (internal to the repair modules).
#pragma once

#include <cstdint>

#include "Packages/Tesral/IO/StackedTesral.h"

namespace Kestrave::File {
struct StreamRecord;
}

namespace System_Tesral {

// Characters of a notification's context text, with the terminator.
constexpr int32_t kRepairContextChars = 1024;

// The installed notification functions, each skipped when null.
void NotifyRepairDetected(const char* event, int64_t offset, int64_t length);
void NotifyRepairFailed(const char* context, int64_t offset, int64_t length, const char* reason);
void NotifyRepairRepaired(const char* context, int64_t offset, int64_t length);

// A context text from the format ("S-A-%s;F-%s;" and its kin), the owner archive's full name
// (empty without one) and the handle's name.
void BuildRepairContext(const char* format, const StackedHandle* handle,
                        char (&out)[kRepairContextChars]);

// The storage handle under a handle: its archive's storage, else the handle itself.
StackedHandle* StorageHandleOf(StackedHandle* handle);
// The stream of the storage file under a handle (its own first); null without one.
Kestrave::File::StreamRecord* StorageStreamOf(StackedHandle* handle);
// Whether the storage may not be repaired: no stream, or one the streaming storage calls
// read-only.
bool IsStorageReadOnly(Kestrave::File::StreamRecord* stream);
// The member's base offset: that of its IO handler, else its block offset (archive-relative).
int64_t BaseOffsetOf(const StackedHandle* member);
// An archive-relative position of the member's storage as a position in the storage file.
int64_t StorageFilePosition(StackedHandle* member, int64_t position);

} // namespace System_Tesral
