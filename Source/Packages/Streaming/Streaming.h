// The streaming package's front door: InitializeStreaming loads the manifest, installs the
// request queue and pushes the streaming file layer onto the core file stack; after it, files
// named in the manifest open through the ordinary file functions and read from their partial
// files, absent chunks fetched on demand. Besides: asynchronous and synchronous read requests,
// locality queries of streamed files, the settings that forward to the transport and the
// streaming statistics (StreamingStatistics.h).
#pragma once

#include <cstdint>

#include "Packages/Streaming/Requests/Request.h"
#include "Packages/Streaming/Requests/RequestQueue.h"
#include "Packages/Streaming/Transport/StreamingStatistics.h"
#include "System/File/FileTypes.h"

// Loads the manifest (a local path or an "http://" or "https://" URL, or null for none) relative to
// the base directory, installs the queue (the default BasicQueue when null) and the streaming
// layer. Runs in the base directory (or the manifest's): the process's working directory changes
// while it runs, so call it before other threads start. True at once when streaming is initialised.
bool InitializeStreaming(const char* manifest, const char* baseDirectory,
                         Kestrave::Streaming::IQueue* queue, const char* fallbackManifest);

namespace Kestrave::Streaming {

bool IsStreamingInitialized();
bool IsUsingFallbackManifest();

// ---- Settings -------------------------------------------------------------------------------
void SetTransportCookie(const char* name, const char* value);
void SetTransportOption(bool value);
void SetHttpTimeout(int32_t milliseconds);
int32_t GetAverageThroughput();
uint32_t GetBytesReceived();
void SetChunkSize(int32_t chunkSize);
int32_t GetChunkSize();
void DisableTransfers();
void EnableTransfers();
// Sets the option flag of the manifest store's download request.
void EnableRangeRequests(bool enable);
// Streams are flushed before they close while set (the default).
void SetFlushOnClose(bool flush);
bool GetFlushOnClose();

// ---- Queries (streamed files are found by path through the manifest's path key) -------------
bool GetStreamedFileSize(const char* path, int64_t* outSize);
// 1 before initialisation, for an amount of 0 and for a path without storage unit; -1 for a
// null path; 0 for a unit without backing store; else whether the store has the range.
int32_t IsStreamedRangeLocal(const char* path, int64_t offset, int64_t amount);
// -1 for a null stream or one without storage unit, 0 without backing store, else the local
// bytes of the whole file or of the range.
int64_t GetLocalAmount(File::StreamRecord* stream);
int64_t GetLocalAmount(File::StreamRecord* stream, int64_t offset, int64_t amount);
// A null path answers the amount; the path's unit is made when missing.
int64_t GetLocalAmount(const char* path, int64_t offset, int64_t amount);
bool MarkPathRangeRemote(const char* path, int64_t offset, int64_t amount);

// ---- Requests -------------------------------------------------------------------------------
// True once the request is on its way, done, or the stream is not streamed (an ordinary file
// counts as done); false (with the callback's success flag clear) without a queue or for a range
// that cannot be served.
bool ReadAsync(File::StreamRecord* stream, int64_t offset, int64_t amount,
               CompletionCallback* callback, void* userData);
// Waits for the range; gives up after four wake-ups that do not end it and cancels. True for a
// local or canceled request; status 0 when local, 1 pending or canceled, 2 otherwise.
bool ReadSync(File::StreamRecord* stream, int64_t offset, int64_t amount, int32_t* outStatus,
              void* userData);

// ---- The installed queue --------------------------------------------------------------------
IQueue* GetDefaultQueue();
// Assert "g_DefaultQueue" without an installed queue.
void PauseDefaultQueue();
void ResumeDefaultQueue();
void DrainDefaultQueue();

} // namespace Kestrave::Streaming
