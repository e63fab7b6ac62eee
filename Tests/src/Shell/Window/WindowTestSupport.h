// Support of the window tests: GTK initialised once, the shell tests' fixture, a main loop that is
// turned a bounded number of times, a scratch folder, and a gate a worker waits at.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace ShellTest {

// gtk_init_check once per process; false without a display.
bool InitializeGtk();

// Turns the main loop, each turn waiting for something to happen, until done() holds or
// maxTurns turns have passed; a timer wakes the loop now and then so that no turn waits forever.
// Answers done().
bool Pump(const std::function<bool()>& done, int maxTurns = 3000);

// Turns the main loop until nothing is pending.
void Settle();

// The working directory; "" when it cannot be told.
std::string CurrentFolder();

// Fixture of the shell's tests. The shell redirects the process's standard output and standard
// error, so every test keeps its checks until the shell is gone and the streams are back; the
// working directory is put back at the end.
class Shell : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    std::string m_folder;
};

// A one-way gate: Wait blocks until Open has been called.
class Gate
{
public:
    void Open();
    void Wait();
    bool IsOpen();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

} // namespace ShellTest
