// The Wayland round trip under a time-out, through the client library's reading protocol.
#include "mainWindowProbe.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <wayland-client.h>

namespace Vellicor::WaylandProbe {
namespace {

void Done(void* answered, wl_callback*, uint32_t)
{
    *static_cast<bool*>(answered) = true;
}

const wl_callback_listener kListener = {Done};

} // namespace

Answer Probe(int milliseconds)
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

} // namespace Vellicor::WaylandProbe
