// The gate of the streamed reads: every read of a streamed stream, and every open through the
// streaming layer, passes it for as long as it runs; the layer's shutdown closes it, so that no
// new read or open starts, waits until those inside have ended (the transfers the reads wait for
// are stopped first) and opens it again once nothing of streaming is left.
#pragma once

namespace Kestrave::Streaming::FileStack_Streaming {

class ReadPass
{
public:
    // Enters the gate unless it is closed.
    ReadPass();
    ~ReadPass();
    ReadPass(const ReadPass&) = delete;
    ReadPass& operator=(const ReadPass&) = delete;

    // False when the gate was closed: the read must not start.
    explicit operator bool() const { return m_Entered; }

private:
    bool m_Entered;
};

// No read enters from now on.
void CloseReadGate();
// Until every read and open inside the gate has ended.
void WaitForReads();
void OpenReadGate();

} // namespace Kestrave::Streaming::FileStack_Streaming
