// The Wayland round trip under a time-out, through the client library's reading protocol, and
// the X connection's set-up on a thread of its own, waited for under a time-out.
#include "mainWindowProbe.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <wayland-client.h>

namespace Vellicor::DisplayProbe {
namespace {

void Done(void* answered, wl_callback*, uint32_t)
{
    *static_cast<bool*>(answered) = true;
}

const wl_callback_listener kListener = {Done};

// What the X probe's thread found; shared with the thread, which may outlive the wait.
struct XConnection
{
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool opened = false;
};

} // namespace

Answer Wayland(int milliseconds)
{
    if (getenv("WAYLAND_SOCKET") != nullptr)
        return Answer::k_answers;
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr)
        return Answer::k_noDisplay;
    bool answered = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &kListener, &answered);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    bool broken = false;
    while (!answered && !broken) {
        while (wl_display_prepare_read(display) != 0)
            wl_display_dispatch_pending(display);
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            broken = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd ready{wl_display_get_fd(display), POLLIN, 0};
        const int polled = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
        if (polled <= 0) {
            const bool interrupted = polled < 0 && errno == EINTR;
            wl_display_cancel_read(display);
            if (!interrupted)
                break; // the time is up
            continue;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
            broken = true;
    }
    wl_callback_destroy(callback);
    wl_display_disconnect(display);
    if (answered)
        return Answer::k_answers;
    // A display that broke the connection is one GTK fails to open at once.
    return broken ? Answer::k_noDisplay : Answer::k_silent;
}

Answer X(int milliseconds)
{
    auto connection = std::make_shared<XConnection>();
    std::thread opener;
    try {
        opener = std::thread([connection] {
            // Xlib's connection waits for the server's set-up reply without a time-out.
            Display* display = XOpenDisplay(nullptr);
            if (display != nullptr)
                XCloseDisplay(display);
            std::lock_guard<std::mutex> hold(connection->mutex);
            connection->done = true;
            connection->opened = display != nullptr;
            connection->changed.notify_all();
        });
    } catch (const std::system_error&) {
        return Answer::k_answers; // no thread to wait with: GTK is left to try
    }
    std::unique_lock<std::mutex> hold(connection->mutex);
    if (!connection->changed.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                      [&] { return connection->done; })) {
        hold.unlock();
        opener.detach();
        return Answer::k_silent;
    }
    const bool opened = connection->opened;
    hold.unlock();
    opener.join();
    return opened ? Answer::k_answers : Answer::k_noDisplay;
}

} // namespace Vellicor::DisplayProbe
