// Redirection of a standard stream into a pipe (pipe2 and dup2) and reading from it.
#include "Shell/OutputPipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace Vellicor::Shell {
namespace {

// Line buffering with the window's buffer size.
constexpr size_t kStreamBuffer = 4096;

// The buffers of the two standard streams, which use them for the rest of the process; null for
// another stream (the C library then keeps its own).
char* LineBuffer(FILE* stream)
{
    static char outBuffer[kStreamBuffer];
    static char errBuffer[kStreamBuffer];
    if (stream == stdout)
        return outBuffer;
    if (stream == stderr)
        return errBuffer;
    return nullptr;
}

// Puts /dev/null on the descriptor.
void TakeWithSink(int descriptor)
{
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink == descriptor) {
        fcntl(sink, F_SETFD, 0); // a standard stream is inherited
    } else if (sink >= 0) {
        dup2(sink, descriptor);
        close(sink);
    }
}

} // namespace

OutputPipe::~OutputPipe()
{
    Restore();
    if (m_read >= 0)
        close(m_read);
}

bool OutputPipe::Redirect(FILE* stream, int descriptor)
{
    if (m_count == kMaxReplaced || (m_read >= 0 && m_count == 0)) {
        errno = EBUSY;
        return false;
    }
    // What is buffered belongs to the old destination.
    fflush(stream);
    // With a buffer of its own given, the C library also starts the stream's write area afresh:
    // a stream that has been written before (fully buffered) would otherwise keep its old write
    // area and let puts hold back a finished line.
    setvbuf(stream, LineBuffer(stream), _IOLBF, kStreamBuffer);

    // A closed descriptor is taken first (by a sink), so that the pipe cannot be given it.
    if (fcntl(descriptor, F_GETFD) < 0)
        TakeWithSink(descriptor);
    // The writing end: a new pipe's, or the one already behind the first descriptor.
    int ends[2] = {m_read, m_count > 0 ? m_replaced[0].descriptor : -1};
    const bool created = m_read < 0;
    if (created && pipe2(ends, O_CLOEXEC) != 0)
        return false;
    const int saved = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    // The copy put on the descriptor is inherited by child processes, as the stream should be.
    if (dup2(ends[1], descriptor) < 0) {
        const int error = errno;
        if (created) {
            close(ends[0]);
            close(ends[1]);
        }
        if (saved >= 0)
            close(saved);
        errno = error;
        return false;
    }
    if (created) {
        close(ends[1]);
        // The reader must never wait on the reading end; writers still block on a full pipe.
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        m_read = ends[0];
    }
    m_replaced[m_count++] = {descriptor, saved};
    return true;
}

int OutputPipe::Saved(int descriptor) const
{
    for (int i = 0; i < m_count; ++i)
        if (m_replaced[i].descriptor == descriptor)
            return m_replaced[i].saved;
    return -1;
}

ssize_t OutputPipe::Read(char* buffer, size_t size)
{
    if (m_read < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        const ssize_t got = read(m_read, buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

void OutputPipe::Restore()
{
    // Nothing is flushed first: the pipe may be full, and what the streams still buffer can just
    // as well go to the old destinations.
    for (int i = 0; i < m_count; ++i) {
        Replaced& replaced = m_replaced[i];
        if (replaced.saved >= 0) {
            dup2(replaced.saved, replaced.descriptor);
            close(replaced.saved);
        } else {
            // No copy could be kept: keep the descriptor taken, so that no file opened later
            // becomes the stream.
            TakeWithSink(replaced.descriptor);
        }
        replaced = {};
    }
    m_count = 0;
}

} // namespace Vellicor::Shell
