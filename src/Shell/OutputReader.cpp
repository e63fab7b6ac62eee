// The output pipe's reader thread (poll on the pipe and an eventfd) and the text it holds.
#include "Shell/OutputReader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <system_error>

namespace Vellicor::Shell {
namespace {

// One read takes this much at most; the pipe is asked to hold as much, so that a writer fills it
// less often.
constexpr size_t kReadSize = 1 << 20;

// Where the text may be cut so that the piece ends at a whole character.
size_t CharacterStart(const std::string& text, size_t at)
{
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

} // namespace

OutputReader::~OutputReader()
{
    Stop();
}

bool OutputReader::Start(int descriptor, std::function<void()> arrived)
{
    if (m_thread.joinable()) {
        errno = EBUSY;
        return false;
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0)
        return false;
    m_descriptor = descriptor;
    m_arrived = std::move(arrived);
    // A larger pipe only spares the writer some waits; the default one works too.
    fcntl(descriptor, F_SETPIPE_SZ, static_cast<int>(kReadSize));
    try {
        m_thread = std::thread(&OutputReader::Read, this);
    } catch (const std::system_error& error) {
        close(m_wake);
        m_wake = -1;
        errno = error.code().value();
        return false;
    }
    return true;
}

void OutputReader::Stop()
{
    if (!m_thread.joinable())
        return;
    const uint64_t one = 1;
    while (write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_thread.join();
    close(m_wake);
    m_wake = -1;
}

void OutputReader::Read()
{
    std::unique_ptr<char[]> buffer(new char[kReadSize]);
    pollfd ready[2] = {{m_descriptor, POLLIN, 0}, {m_wake, POLLIN, 0}};
    for (;;) {
        const int polled = poll(ready, 2, -1);
        if (polled < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready[1].revents != 0) {
            // Asked to stop: what has arrived by now is still the window's.
            ReadAvailable(buffer.get(), kReadSize);
            break;
        }
        if (ready[0].revents != 0 && !ReadAvailable(buffer.get(), kReadSize))
            break;
    }
    std::string rest;
    m_decoder.Finish(&rest);
    Hold(rest.data(), rest.size());
}

bool OutputReader::ReadAvailable(char* buffer, size_t size)
{
    std::string text;
    for (;;) {
        const ssize_t got = read(m_descriptor, buffer, size);
        if (got > 0) {
            text.clear();
            m_decoder.Decode(buffer, static_cast<size_t>(got), &text);
            Hold(text.data(), text.size());
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // Empty for now (EAGAIN), or its end (0), or a pipe that broke.
        return got < 0 && errno == EAGAIN;
    }
}

void OutputReader::Hold(const char* data, size_t size)
{
    if (size == 0)
        return;
    bool notify = false;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_start > 0 && m_start >= m_held.size() / 2) {
            m_held.erase(0, m_start);
            m_start = 0;
        }
        m_held.append(data, size);
        if (m_held.size() - m_start > kMaxHeld) {
            // Keep the newest half, from the start of a line where there is one.
            size_t cut = m_held.size() - kMaxHeld / 2;
            const size_t lineEnd = m_held.find('\n', cut);
            cut = lineEnd != std::string::npos ? lineEnd + 1 : CharacterStart(m_held, cut);
            m_held.erase(0, cut);
            m_start = 0;
        }
        notify = m_armed;
        m_armed = false;
    }
    if (notify && m_arrived)
        m_arrived();
}

std::string OutputReader::Take(size_t most, bool* more)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const size_t left = m_held.size() - m_start;
    size_t length = left;
    if (left > most) {
        const size_t limit = m_start + (most > 0 ? most : 1);
        const size_t lineEnd = m_held.rfind('\n', limit - 1);
        if (lineEnd != std::string::npos && lineEnd >= m_start) {
            length = lineEnd + 1 - m_start;
        } else {
            size_t cut = CharacterStart(m_held, limit);
            // A character longer than `most`: it goes whole.
            if (cut <= m_start)
                for (cut = m_start + 1; cut < m_held.size() &&
                                        (static_cast<unsigned char>(m_held[cut]) & 0xC0) == 0x80;
                     ++cut) {
                }
            length = cut - m_start;
        }
    }
    std::string text = m_held.substr(m_start, length);
    m_start += length;
    if (m_start == m_held.size()) {
        m_held.clear();
        m_start = 0;
    }
    *more = m_start < m_held.size();
    m_armed = !*more;
    return text;
}

} // namespace Vellicor::Shell
