// Test helper that records failed assertions; see AssertRecorder.h.
#include "Support/AssertRecorder.h"

namespace TestSupport {
namespace {

// Collects failed assertions while a recorder exists, by swapping in a handler that copies their
// texts into one process-wide list under g_Mutex. Recorders share that list, so creating or
// destroying a nested one also empties what the outer one has seen.
std::mutex g_Mutex;
std::vector<RecordedAssertion> g_Recorded;

} // namespace

AssertRecorder::AssertRecorder()
{
    Clear();
    m_Previous = Kestrave::Debug::SetAssertHandler(&AssertRecorder::Handler);
}

AssertRecorder::~AssertRecorder()
{
    // Puts the old handler back before clearing, so that later assertions go there.
    Kestrave::Debug::SetAssertHandler(m_Previous);
    Clear();
}

void AssertRecorder::Handler(const char* expression, const char* message, const char*, int)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    // Null texts become empty strings, so Saw with an empty message matches an assertion that had
    // none.
    g_Recorded.push_back({expression ? expression : "", message ? message : ""});
}

std::vector<RecordedAssertion> AssertRecorder::Assertions() const
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    // The copy is made under the lock and stays unchanged by later assertions.
    return g_Recorded;
}

size_t AssertRecorder::Count() const
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    return g_Recorded.size();
}

bool AssertRecorder::Saw(const std::string& expression) const
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    for (const auto& a : g_Recorded)
        if (a.expression == expression)
            return true;
    return false;
}

bool AssertRecorder::Saw(const std::string& expression, const std::string& message) const
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    for (const auto& a : g_Recorded)
        if (a.expression == expression && a.message == message)
            return true;
    return false;
}

void AssertRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Recorded.clear();
}

} // namespace TestSupport
