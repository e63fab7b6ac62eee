// Support of the window tests.
#include "WindowTestSupport.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace ShellTest {

bool InitializeGtk()
{
    // No accessibility bus on a test display: the bridge would only complain and leak.
    setenv("NO_AT_BRIDGE", "1", 0);
    static const bool initialized = gtk_init_check(nullptr, nullptr);
    return initialized;
}

std::string CurrentFolder()
{
    char path[PATH_MAX];
    return getcwd(path, sizeof path) ? path : "";
}

void Shell::SetUp()
{
    ASSERT_TRUE(InitializeGtk());
    m_folder = CurrentFolder();
}

void Shell::TearDown()
{
    ASSERT_EQ(chdir(m_folder.c_str()), 0);
}

bool Pump(const std::function<bool()>& done, int maxTurns)
{
    // Only bounds a turn that would wait for ever; the result never depends on it.
    const guint waker = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    for (int turn = 0; turn < maxTurns && !done(); ++turn)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(waker);
    return done();
}

void Settle()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void Gate::Open()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_open = true;
    m_changed.notify_all();
}

void Gate::Wait()
{
    std::unique_lock<std::mutex> hold(m_mutex);
    m_changed.wait(hold, [this] { return m_open; });
}

bool Gate::IsOpen()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_open;
}

} // namespace ShellTest
