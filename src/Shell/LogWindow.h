// The collector's one window: titled "Vellicor", it holds a read-only, monospaced text view in a
// scrolling pane, to which the shell appends what the program writes. The view keeps the newest
// lines, up to a bound, so that the window's memory and its layout work stay bounded however long
// the run talks. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <string>

namespace Vellicor::Shell {

class LogWindow
{
public:
    static constexpr size_t kMaxLineLength = 1024;
    // The most lines the view keeps; the oldest go first.
    static constexpr int kMaxLines = 20000;

    // Builds and shows the window. GTK must be initialised.
    LogWindow();
    // Destroys the window when it is still open.
    ~LogWindow();
    LogWindow(const LogWindow&) = delete;
    LogWindow& operator=(const LogWindow&) = delete;

    // False once the window has been closed (by the user or by Close); its widgets are gone then.
    bool IsOpen() const { return m_window != nullptr; }

    // Appends valid UTF-8 at the end of the text; the view then scrolls so that the end is
    // visible. A line that grows beyond kMaxLineLength characters goes on in a new line of the
    // view: the view lays out a whole line on every change, so one endless line would make each
    // append slower than the last and freeze the window. Past kMaxLines lines the oldest are
    // removed.
    void Append(const std::string& text);

    // The whole text shown; "" once the window is closed.
    std::string Text() const;

    // Asks the window to close as its close button does.
    void Close();

    // The toplevel window and the text view; null once closed.
    GtkWidget* Window() const { return m_window; }
    GtkWidget* View() const { return m_view; }

private:
    static void Destroyed(GtkWidget* widget, gpointer self);
    static gboolean ScrollToEnd(gpointer self);
    // The text with a line end put in wherever the view's last line would grow too long.
    std::string BreakLongLines(const std::string& text);
    // Removes the oldest lines beyond kMaxLines.
    void DropOldLines();

    GtkWidget* m_window = nullptr;
    GtkWidget* m_view = nullptr;
    GtkTextBuffer* m_buffer = nullptr;
    GtkTextMark* m_end = nullptr; // stays at the end of the text: the view scrolls to it
    guint m_scroll = 0;           // the pending scroll to the end
    size_t m_lineLength = 0;      // characters in the view's last line
};

} // namespace Vellicor::Shell
