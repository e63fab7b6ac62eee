// Where the chunk-locality maps of partially present files live: one process-wide, replaceable
// factory makes, attaches and frees every map. The default keeps maps in ordinary heap blocks; the
// shared factory keeps each file's map in shared memory named after the file, so that several
// processes streaming one file see one map.
#pragma once

#include <cstdint>

#include "Packages/Util/BitField.h"

namespace Kestrave::Storage {

class IBitfieldFactory
{
public:
    virtual ~IBitfieldFactory() = default;
    // Turns a freshly built map of bitCount bits, initialised by the caller, into the map used for
    // the file `name`; takes ownership of the given map. Null when no map can be given.
    virtual Util::BitField* Attach(const char* name, int32_t bitCount,
                                   Util::BitField* bitfield) = 0;
    // A new map of bitCount bits, all clear.
    virtual Util::BitField* Create(int32_t bitCount) = 0;
    // Releases a map made by this factory; null is accepted.
    virtual void Free(Util::BitField* bitfield) = 0;
};

class SharedLocalityFactory : public IBitfieldFactory
{
public:
    Util::BitField* Attach(const char* name, int32_t bitCount, Util::BitField* bitfield) override;
    Util::BitField* Create(int32_t bitCount) override;
    void Free(Util::BitField* bitfield) override;
};

// The installed factory (the static local one from load time on; null after
// RemoveBitfieldFactory).
IBitfieldFactory* GetBitfieldFactory();
// Installs the factory and answers the previous one, which is deleted first unless it is the
// static local instance or null (the answer then points at freed memory: compare it, never use it).
IBitfieldFactory* SetBitfieldFactory(IBitfieldFactory* factory);
// Mode 1 keeps the installed factory; any other mode raises the open-file limit and installs a new
// SharedLocalityFactory.
void InstallLocalityFactory(int32_t mode);
// Deletes the installed factory unless static or null and leaves none installed.
void RemoveBitfieldFactory();
// The static local factory (what a process starts with).
IBitfieldFactory* GetLocalBitfieldFactory();
// Raises the soft open-file limit to the smaller of the hard limit and 10240, never lowering it;
// true when reading and setting the limits succeeded.
bool RaiseOpenFileLimit();

// Bit changes that stay whole when another process changes a neighbouring bit of a shared map.
void SetBitAtomic(Util::BitField* map, int32_t index);
void ClearBitAtomic(Util::BitField* map, int32_t index);

} // namespace Kestrave::Storage

// The default factory: maps are zero-filled core-heap blocks.
class LocalBitfieldFactory : public Kestrave::Storage::IBitfieldFactory
{
public:
    constexpr LocalBitfieldFactory() = default;
    Kestrave::Util::BitField* Attach(const char* name, int32_t bitCount,
                                     Kestrave::Util::BitField* bitfield) override;
    Kestrave::Util::BitField* Create(int32_t bitCount) override;
    void Free(Kestrave::Util::BitField* bitfield) override;
};
