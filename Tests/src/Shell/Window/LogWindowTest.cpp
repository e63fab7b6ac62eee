// The window itself: its title and text view, appending, scrolling to the end, closing.
#include <gtest/gtest.h>

#include <string>

#include "Shell/LogWindow.h"
#include "WindowTestSupport.h"

namespace {

using Vellicor::Shell::LogWindow;

TEST(LogWindow, OneTitledWindowWithAReadOnlyMonospacedScrollingView)
{
    ASSERT_TRUE(ShellTest::InitializeGtk());
    LogWindow window;
    ASSERT_TRUE(window.IsOpen());
    GtkWidget* toplevel = window.Window();
    ASSERT_TRUE(GTK_IS_WINDOW(toplevel));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(toplevel)), "Vellicor");
    EXPECT_TRUE(gtk_widget_get_visible(toplevel));

    GtkTextView* view = GTK_TEXT_VIEW(window.View());
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(gtk_text_view_get_editable(view));
    EXPECT_FALSE(gtk_text_view_get_cursor_visible(view));
    EXPECT_TRUE(gtk_text_view_get_monospace(view));
    // The view must sit directly in the scrolled window, with no viewport between them. The two
    // then share one vertical adjustment, which the scrolling test below reads through the view.
    EXPECT_TRUE(GTK_IS_SCROLLED_WINDOW(gtk_widget_get_parent(window.View())));
    EXPECT_EQ(gtk_widget_get_toplevel(window.View()), toplevel);

    EXPECT_EQ(window.Text(), "");
    window.Append("one\n");
    // An empty append adds nothing, not even a line break.
    window.Append("");
    window.Append("two \xE2\x82\xAC\n");
    EXPECT_EQ(window.Text(), "one\ntwo \xE2\x82\xAC\n");
}

TEST(LogWindow, OverlongLineGoesOnInTheNextLineOfTheView)
{
    ASSERT_TRUE(ShellTest::InitializeGtk());
    constexpr size_t kMax = LogWindow::kMaxLineLength;
    auto repeat = [](const std::string& piece, size_t times) {
        std::string all;
        for (size_t i = 0; i < times; ++i)
            all += piece;
        return all;
    };
    const std::string e = "\xC3\xA9"; // two bytes, one character
    LogWindow window;
    // Characters count, not bytes; the count goes on across appends and starts again after
    // every line end.
    window.Append(repeat(e, kMax - 1));
    // The first character brings the line to exactly kMax and still fits. The second is one too
    // many, so the break goes in before it and "x" follows it on the new line.
    window.Append(e + e + "x");
    // Exactly kMax characters fill a line without overflowing it, so the written newline is the
    // sole break and no empty line appears. The "z" line checks the same with its newline arriving
    // in a later append.
    window.Append(std::string(1, '\n') + repeat("y", kMax) + "\n" + repeat("z", kMax));
    window.Append("\n");
    EXPECT_EQ(window.Text(), repeat(e, kMax) + "\n" + e + "x\n" + repeat("y", kMax) + "\n" +
                                 repeat("z", kMax) + "\n");
}

TEST(LogWindow, EndOfTheTextStaysInView)
{
    ASSERT_TRUE(ShellTest::InitializeGtk());
    LogWindow window;
    GtkAdjustment* vertical = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(window.View()));
    // A value above 0 rules out text that fits without scrolling, where the end would be in view
    // anyway. One pixel is allowed for rounding.
    auto atEnd = [&] {
        const double value = gtk_adjustment_get_value(vertical);
        const double page = gtk_adjustment_get_page_size(vertical);
        const double upper = gtk_adjustment_get_upper(vertical);
        return value > 0 && value + page >= upper - 1;
    };
    ShellTest::Pump([&] { return gtk_widget_get_mapped(window.View()); });
    for (int i = 0; i < 400; ++i)
        window.Append("line " + std::to_string(i) + "\n");
    EXPECT_TRUE(ShellTest::Pump(atEnd));
    // Later text moves the view on again.
    const double before = gtk_adjustment_get_value(vertical);
    for (int i = 0; i < 100; ++i)
        window.Append("more " + std::to_string(i) + "\n");
    // Until the new lines are laid out, the old position can still count as the end. The value
    // must therefore also have grown.
    EXPECT_TRUE(
        ShellTest::Pump([&] { return atEnd() && gtk_adjustment_get_value(vertical) > before; }));
}

TEST(LogWindow, ClosedWindowIsGoneWithItsText)
{
    ASSERT_TRUE(ShellTest::InitializeGtk());
    LogWindow window;
    GtkWidget* toplevel = window.Window();
    // GObject sets this local to null when the widget goes away, so the check below never touches
    // a dead widget.
    g_object_add_weak_pointer(G_OBJECT(toplevel), reinterpret_cast<gpointer*>(&toplevel));
    window.Append("text\n");
    // As the window's close button does: the request goes through the main loop.
    window.Close();
    EXPECT_TRUE(window.IsOpen());
    EXPECT_TRUE(ShellTest::Pump([&] { return !window.IsOpen(); }));
    ShellTest::Settle();
    EXPECT_EQ(toplevel, nullptr); // the widget itself was destroyed
    EXPECT_EQ(window.Window(), nullptr);
    EXPECT_EQ(window.View(), nullptr);
    EXPECT_EQ(window.Text(), "");
    // Appending to a closed window does nothing.
    window.Append("late\n");
    // A second close of a window already gone must do no harm.
    window.Close();
    EXPECT_EQ(window.Text(), "");
}

} // namespace
