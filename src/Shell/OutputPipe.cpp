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
    if (m_read >= 0) {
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
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    const int saved = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    // The copy put on the descriptor is inherited by child processes, as the stream should be.
    if (dup2(ends[1], descriptor) < 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        if (saved >= 0)
            close(saved);
        errno = error;
        return false;
    }
    close(ends[1]);
    // The main loop must never wait on the reading end; writers still block on a full pipe.
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    m_descriptor = descriptor;
    m_read = ends[0];
    m_saved = saved;
    return true;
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
    if (m_descriptor < 0)
        return;
    // Nothing is flushed first: the pipe may be full, and what the stream still buffers can just
    // as well go to the old destination.
    if (m_saved >= 0) {
        dup2(m_saved, m_descriptor);
        close(m_saved);
    } else {
        // No copy could be kept: keep the descriptor taken, so that no file opened later becomes
        // the stream.
        TakeWithSink(m_descriptor);
    }
    m_saved = -1;
    m_descriptor = -1;
}

} // namespace Vellicor::Shell
