// The archive library's process-wide globals, made on first use: the archive slot table, the
// options with the base and log paths under the globals mutex, and the distributed-task pool; the
// option functions; and the library's lifetime in the core module registry ("Kestrave::Tesral").
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/DistributedTasks.h"
#include "System/Using/Using.h"

namespace System_TSRGlobals {

// Characters of the base and log paths (not counting the terminator).
constexpr int32_t kPathChars = 260;

using SignatureFailureCallback = void (*)(const char* fileName, const char* text);

struct Globals
{
    System_Tesral::ArchiveTable archiveTable;
    uint32_t localFileLookup = 0;
    char basePath[kPathChars + 1] = {};
    char logPath[kPathChars + 1] = {};
    int32_t signatureChecks = 0;
    SignatureFailureCallback signatureFailureCallback = nullptr;
    uint8_t attributesOff = 0;
    uint8_t readRetryOff = 0;
    uint8_t repairOff = 0;
    Kestrave::Lock::Mutex* mutex = nullptr;
    DistributedTaskPool* taskPool = nullptr;
};

// The globals with their control word: the constructed byte and the count of callers that tried
// to construct them. Constant-initialised, so usable from static initialisers.
class GlobalsHolder
{
public:
    bool IsConstructed() const { return m_constructed.load() != 0; }
    Globals* Get();
    // Destroys the pool and the mutex and clears the control word.
    void Destroy();

private:
    std::atomic<uint8_t> m_constructed{0};
    std::atomic<int32_t> m_callers{0};
    Globals m_globals;
    alignas(Kestrave::Lock::Mutex) unsigned char m_mutexStorage[sizeof(Kestrave::Lock::Mutex)] = {};
    alignas(DistributedTaskPool) unsigned char m_poolStorage[sizeof(DistributedTaskPool)] = {};
};

extern GlobalsHolder s_globals;

// The globals, made on first call.
Globals* GetGlobals();

} // namespace System_TSRGlobals

namespace Kestrave::Tesral {

// Registers "Kestrave::Tesral" into the handle, with Shutdown and its dependencies.
void RegisterUsing(std::optional<Kestrave::Using>* handle);
// Destroys constructed globals so that a later use makes them anew.
void Shutdown();
// Teardown check: the globals shut down, every slot free, on the main thread; then as Shutdown,
// and the library's thread-local slot is released.
void CheckShutdown();

} // namespace Kestrave::Tesral

// Options.
void SFileEnableAttributes(bool enable);
void SFileEnableReadRetry(bool enable);
void SFileDisableRepair(bool disable);
void SFileSetLocalFileLookup(uint32_t mode);
uint32_t* SFileGetLocalFileLookup();
bool SFileSetBasePath(const char* path);
void SFileGetBasePath(char* buffer, int32_t size);
bool SFileSetArchiveLogFile(const char* path);
void SFileGetArchiveLogFile(char* buffer, int32_t size);
void SFileSetSignatureChecks(int32_t value);
int32_t SFileGetSignatureChecks();
void SFileSetSignatureFailureCallback(System_TSRGlobals::SignatureFailureCallback callback);
// The public key (little-endian modulus and exponent) of archive signature checks that pass
// none; the built-in key until set, and again after a set with neither.
void SFileSetSignatureKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                          uint32_t exponentLength);
void SFileGetSignatureKey(std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent);
Kestrave::Lock::Mutex* SFileGetGlobalsMutex();
