// The standard streams carried into the window: each stream is made line-buffered and its
// descriptor is replaced by the writing end of one pipe, whose reading end the window reads.
// Everything the program writes to the streams, through stdio or straight to the descriptors,
// then arrives at the reading end in the order it was written, as with 2>&1.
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

    // Flushes the stream, makes it line-buffered with a 4,096-byte buffer, creates the pipe (on
    // the first call; a later call puts the same pipe behind another stream) and puts its writing
    // end in the place of the descriptor. The reading end is non-blocking; the descriptor the
    // stream had before is kept aside. False with errno set when the pipe cannot be made or put in
    // place; the stream is then unchanged apart from its buffering.
    bool Redirect(FILE* stream, int descriptor);

    // The reading end; -1 before Redirect.
    int ReadDescriptor() const { return m_read; }

    // Reads at most size bytes of what has arrived: the count, 0 at the end of the stream (every
    // writing end closed), or -1 with errno set (EAGAIN when nothing is there yet).
    ssize_t Read(char* buffer, size_t size);

    // Puts the descriptors the streams had before Redirect back in place (or /dev/null where one
    // was closed), so that what the process writes later no longer goes into a pipe that nobody
    // reads. The reading end stays open until the destructor.
    void Restore();

    // A copy of what the descriptor was before Redirect (-1 when it is not one of the pipe's or no
    // copy could be kept); it stays valid until Restore.
    int Saved(int descriptor) const;

private:
    // One descriptor replaced by the pipe, and a copy of what it was before.
    struct Replaced
    {
        int descriptor = -1;
        int saved = -1;
    };
    static constexpr int kMaxReplaced = 2;

    Replaced m_replaced[kMaxReplaced];
    int m_count = 0;
    int m_read = -1; // the pipe's reading end
};

} // namespace Vellicor::Shell
