// The digest checks of one fetched piece, run on the shared check workers (CheckWorkers.h) while
// the piece is still arriving, and the copy of the checked data to the caller.
//
// A piece arrives as stored blocks of md5size data bytes, each followed by the 32 hexadecimal
// characters of its MD5. Begin hands the checks of a piece to a few worker tasks (no thread of its
// own); the receiving side calls Received whenever the piece has grown, and each task takes the
// next block not yet taken as soon as that block has arrived whole, so that the blocks are checked
// beside the transfer on several cores. A block whose digest matched is copied at once to its
// place in the caller's memory (the part of it the caller asked for); a block whose digest
// differs never reaches it. End waits for the checks (the calling thread checks what is left with
// the tasks) and answers how many blocks at the front matched. A task that no worker is free to
// take is not started at all: while every worker is busy, the calling thread checks the piece's
// blocks alone at the end.
//
// The piece's bytes must stay where they are while tasks read them: before the receiving side
// moves them (a string that must grow), it calls Halt, which ends the tasks; End then checks the
// blocks still unchecked on the calling thread, at the bytes' new place.
//
// A task that finds no whole block spins a few microseconds for more bytes, then sleeps. A new
// whole block wakes one sleeper only when no task spins, and a task that takes a block while more
// wait and none spins wakes one more: the tasks at work follow the blocks' rate, and a piece
// arriving in many small parts costs few system calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Kestrave::Streaming::Transport {

class BlockChecks
{
public:
    BlockChecks() = default;
    ~BlockChecks() { Halt(); }
    BlockChecks(const BlockChecks&) = delete;
    BlockChecks& operator=(const BlockChecks&) = delete;

    // Starts the checks of a piece of `expected` stored bytes that arrives at data; the stripped
    // bytes from..from+count-1 of the piece (the data of its blocks one after another, without
    // the digests) go to out.
    void Begin(const char* data, size_t expected, int32_t md5Size, char* out, size_t from,
               size_t count);
    // The first `size` bytes of the piece have arrived; `usable` false: they are not the piece
    // asked for, and nothing of them may reach the caller. Called on the receiving thread.
    void Received(size_t size, bool usable);
    // Ends the tasks before the bytes move; the blocks they did not take are left to End.
    void Halt();
    // No more bytes come: the piece holds `size` bytes at data (`usable` as for Received). Checks
    // the blocks not yet checked (with the tasks, while they run), waits for the tasks and answers
    // the number of blocks at the front whose digests matched; all of them (Blocks) only when the
    // piece arrived whole.
    size_t End(const char* data, size_t size, bool usable);
    // The number of stored blocks of the piece.
    size_t Blocks() const { return m_Blocks; }

private:
    static void Run(void* self);
    static void Lead(void* self);
    // A task of this piece has ended.
    void TaskDone();
    void Work();
    // Returns once the state is no longer `state`: after a short spin, asleep until Publish.
    void WaitForChange(uint64_t state);
    // Makes the state seen by the tasks; wakes every sleeper, or one when no task spins.
    void Publish(uint64_t state, bool wakeAll);
    void Wake(bool all);
    // The blocks wholly received by `state`.
    size_t WholeBlocks(uint64_t state) const;
    // The first stored byte of block b, and one past its last.
    size_t BlockStart(size_t b) const;
    size_t BlockEnd(size_t b) const;
    void Check(size_t b, bool deliver);
    // Copies the part of block b that the caller asked for.
    void Deliver(size_t b) const;

    // The received size, with the flags below in its top bits: waited on by the tasks. The
    // refusal comes with the first bytes, so that whoever sees bytes sees it too.
    static constexpr uint64_t k_Ended = 1ull << 63;
    static constexpr uint64_t k_Halted = 1ull << 62;
    static constexpr uint64_t k_Refused = 1ull << 61;
    static constexpr uint64_t k_SizeBits = k_Refused - 1;

    const char* m_Data = nullptr;
    size_t m_Expected = 0;
    size_t m_Md5Size = 0;
    size_t m_Blocks = 0;
    char* m_Out = nullptr;
    size_t m_From = 0;
    size_t m_Count = 0;
    alignas(64) std::atomic<uint64_t> m_State{0};
    alignas(64) std::atomic<uint32_t> m_Spinning{0}; // tasks spinning for a change of m_State
    std::atomic<uint32_t> m_Sleepers{0};             // tasks asleep on m_Wake, or about to sleep
    std::atomic<uint32_t> m_Wake{0};                 // moved on to wake them
    alignas(64) std::atomic<size_t> m_Next{0};       // the next block to take
    std::atomic<size_t> m_FirstBad{0}; // the first block known to differ, m_Blocks for none
    std::vector<uint8_t> m_Matched;    // per block: 1 when its digest matched
    size_t m_Helpers = 0;              // tasks the lead task starts
    bool m_WithTasks = false;          // the lead task started (the calling thread's view)
    std::mutex m_TasksMutex;
    std::condition_variable m_TasksEnded;
    size_t m_Tasks = 0; // tasks taken by a worker and not ended yet, under m_TasksMutex
};

} // namespace Kestrave::Streaming::Transport
