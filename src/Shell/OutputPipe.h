// One standard stream carried into the window: the stream is made line-buffered and its
// descriptor is replaced by the writing end of a pipe, whose reading end the window's main loop
// watches. Everything the program writes to the stream, through stdio or straight to the
// descriptor, then arrives at the reading end in the order it was written.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace Vellicor::Shell {

class OutputPipe
{
public:
    OutputPipe() = default;
    // Closes the reading end and puts the stream's first descriptor back when it was replaced.
    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // Flushes the stream, makes it line-buffered with a 4,096-byte buffer, creates the pipe and
    // puts its writing end in the place of the descriptor. The reading end is non-blocking; the
    // descriptor the stream had before is kept aside. False with errno set when the pipe cannot be
    // made or put in place; the stream is then unchanged apart from its buffering.
    bool Redirect(FILE* stream, int descriptor);

    // The reading end; -1 before Redirect.
    int ReadDescriptor() const { return m_read; }

    // Reads at most size bytes of what has arrived: the count, 0 at the end of the stream (every
    // writing end closed), or -1 with errno set (EAGAIN when nothing is there yet).
    ssize_t Read(char* buffer, size_t size);

    // Puts the descriptor the stream had before Redirect back in place (or /dev/null when it was
    // closed), so that what the process writes later no longer goes into a pipe that nobody reads.
    // The reading end stays open until the destructor.
    void Restore();

private:
    int m_descriptor = -1; // the descriptor replaced by the pipe
    int m_read = -1;       // the pipe's reading end
    int m_saved = -1;      // a copy of what the descriptor was before
};

} // namespace Vellicor::Shell
