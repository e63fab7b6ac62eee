// The window and its text view under GTK 3.
#include "Shell/LogWindow.h"

namespace Vellicor::Shell {
namespace {

constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 600;
// Just below the text view's measuring of lines (GTK_TEXT_VIEW_PRIORITY_VALIDATE).
constexpr int kScrollPriority = GDK_PRIORITY_REDRAW + 10;
// Old lines go in batches of this many, not one with every append.
constexpr int kDropBatch = 1000;

} // namespace

LogWindow::LogWindow()
{
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), "Vellicor");
    gtk_window_set_default_size(GTK_WINDOW(m_window), kDefaultWidth, kDefaultHeight);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);

    m_view = gtk_text_view_new();
    GtkTextView* view = GTK_TEXT_VIEW(m_view);
    gtk_text_view_set_editable(view, FALSE);
    gtk_text_view_set_cursor_visible(view, FALSE);
    gtk_text_view_set_monospace(view, TRUE);
    gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(view, 4);
    gtk_text_view_set_right_margin(view, 4);
    m_buffer = gtk_text_view_get_buffer(view);

    GtkTextIter end;
    gtk_text_buffer_get_end_iter(m_buffer, &end);
    // Right gravity: text inserted at the mark goes before it, so the mark stays at the end.
    m_end = gtk_text_buffer_create_mark(m_buffer, nullptr, &end, FALSE);

    gtk_container_add(GTK_CONTAINER(scroller), m_view);
    gtk_container_add(GTK_CONTAINER(m_window), scroller);
    g_signal_connect(m_window, "destroy", G_CALLBACK(Destroyed), this);
    gtk_widget_show_all(m_window);
}

LogWindow::~LogWindow()
{
    if (m_window)
        gtk_widget_destroy(m_window);
}

void LogWindow::Append(const std::string& text)
{
    if (!m_window || text.empty())
        return;
    const std::string shown = BreakLongLines(text);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(m_buffer, &end);
    gtk_text_buffer_insert(m_buffer, &end, shown.data(), static_cast<gint>(shown.size()));
    DropOldLines();
    // Scrolling now would go by line heights that are not yet known; the view measures new lines
    // in idle turns of its own, and this one comes after them.
    if (m_scroll == 0)
        m_scroll = g_idle_add_full(kScrollPriority, ScrollToEnd, this, nullptr);
}

std::string LogWindow::BreakLongLines(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size() + text.size() / kMaxLineLength + 1);
    for (const char c : text) {
        if (c == '\n') {
            m_lineLength = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            // A character starts here: a full line goes on in the next one.
            if (m_lineLength == kMaxLineLength) {
                shown.push_back('\n');
                m_lineLength = 0;
            }
            ++m_lineLength;
        }
        shown.push_back(c);
    }
    return shown;
}

void LogWindow::DropOldLines()
{
    // The last line of the buffer is the one still being written (empty after a line end).
    const int lines = gtk_text_buffer_get_line_count(m_buffer) - 1;
    if (lines <= kMaxLines + kDropBatch)
        return;
    GtkTextIter start;
    GtkTextIter kept;
    gtk_text_buffer_get_start_iter(m_buffer, &start);
    gtk_text_buffer_get_iter_at_line(m_buffer, &kept, lines - kMaxLines);
    gtk_text_buffer_delete(m_buffer, &start, &kept);
}

gboolean LogWindow::ScrollToEnd(gpointer self)
{
    LogWindow* window = static_cast<LogWindow*>(self);
    window->m_scroll = 0;
    if (window->m_view)
        gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(window->m_view), window->m_end);
    return G_SOURCE_REMOVE;
}

std::string LogWindow::Text() const
{
    if (!m_window)
        return std::string();
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(m_buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(m_buffer, &start, &end, TRUE);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

void LogWindow::Close()
{
    if (m_window)
        gtk_window_close(GTK_WINDOW(m_window));
}

void LogWindow::Destroyed(GtkWidget*, gpointer self)
{
    LogWindow* window = static_cast<LogWindow*>(self);
    window->m_window = nullptr;
    window->m_view = nullptr;
    window->m_buffer = nullptr;
    window->m_end = nullptr;
    if (window->m_scroll != 0)
        g_source_remove(window->m_scroll);
    window->m_scroll = 0;
}

} // namespace Vellicor::Shell
