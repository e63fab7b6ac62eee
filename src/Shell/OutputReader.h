// The reading end of the output pipe, read on a thread of its own: what arrives is taken at once
// and decoded into valid UTF-8 held in memory, so that the program's writers never wait for the
// window; the window takes the text when its main loop gets to it. What the window has not taken
// yet is held up to a bound: past it the oldest whole lines go, as the window, which keeps only
// the newest lines, would drop them anyway.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Shell/Utf8Stream.h"

namespace Vellicor::Shell {

class OutputReader
{
public:
    // The most text held for the window, in bytes.
    static constexpr size_t kMaxHeld = 4 << 20;

    OutputReader() = default;
    // Stops the thread (see Stop).
    ~OutputReader();
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;

    // Starts reading the non-blocking descriptor on a new thread. `arrived` is called on that
    // thread when text arrives while none is held for the window (the first time, and after
    // each Take that took the last of it). False with errno set when no thread can be started.
    bool Start(int descriptor, std::function<void()> arrived);

    // Takes at most about `most` bytes (whole characters, a whole line where one ends within
    // them) of the text held; *more says whether any is left.
    std::string Take(size_t most, bool* more);

    // Ends the thread: what has arrived in the pipe by then is read (without waiting for more) and
    // kept for Take, an incomplete character at the end becomes U+FFFD. Nothing is read after it.
    void Stop();

private:
    void Read();
    // Reads what the pipe holds until it is empty; false at its end (every writer gone).
    bool ReadAvailable(char* buffer, size_t size);
    void Hold(const char* data, size_t size);

    int m_descriptor = -1;
    int m_wake = -1; // an eventfd that tells the thread to stop
    std::thread m_thread;
    std::function<void()> m_arrived;
    Utf8Stream m_decoder; // the thread's own

    std::mutex m_mutex; // guards what follows
    std::string m_held;
    size_t m_start = 0;  // m_held's text starts here; before it, text already taken
    bool m_armed = true; // the next arrival calls m_arrived
};

} // namespace Vellicor::Shell
