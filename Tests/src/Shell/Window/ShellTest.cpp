// The windowed face in process: what the program writes reaches the window, the Desktop becomes
// the working directory, the worker runs the flow, and the window's end waits for the worker.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Run/DesktopFolder.h"
#include "Shell/Shell.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "WindowTestSupport.h"

namespace {

using Vellicor::Shell::Settings;

// Held as a std::string so that it can be joined to string literals with +.
const std::string R = Vellicor::Shell::kReplacement;

std::string TextOf(Vellicor::Shell::Shell& shell)
{
    // Window() gives null once the window has closed, so a pumped condition may call this at any
    // moment and then gets an empty text.
    return shell.Window() ? shell.Window()->Text() : std::string();
}

bool EndsWith(const std::string& text, const std::string& end)
{
    // The length is compared first, because the unsigned subtraction would wrap around for a text
    // shorter than the ending.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

using ShellTest::CurrentFolder;

// A Desktop lookup that answers the given path.
std::function<bool(char*, size_t)> DesktopAt(const std::string& path)
{
    // The path is captured by value, so the lookup stays usable after the caller's string is gone.
    // snprintf keeps within the given size and ends the result with a zero.
    return [path](char* out, size_t size) {
        snprintf(out, size, "%s", path.c_str());
        return true;
    };
}

using ShellTest::Shell;

TEST_F(Shell, LineWrittenToDescriptorOneIsShownWithinBoundedTurns)
{
    // While the shell runs, descriptor 1 leads into the window, and a failure report printed there
    // would become part of the text under test. Results are therefore gathered in locals and
    // checked after the block, when the shell is gone. The other tests with a shell in a block
    // follow the same pattern.
    bool raw = false;
    bool buffered = false;
    bool launched = false;
    std::string text;
    {
        Vellicor::Shell::Shell shell{Settings{}};
        launched = shell.Launch();
        ShellTest::Settle();
        const ssize_t written = write(STDOUT_FILENO, "first line\n", 11);
        raw =
            written == 11 && ShellTest::Pump([&] { return TextOf(shell) == "first line\n"; }, 100);
        // Through stdio, with no flush: the stream is line-buffered.
        printf("Gathering %s...\n", "process info");
        buffered = ShellTest::Pump(
            [&] { return TextOf(shell) == "first line\nGathering process info...\n"; }, 100);
        text = TextOf(shell);
    }
    EXPECT_TRUE(launched);
    EXPECT_TRUE(raw) << text;
    EXPECT_TRUE(buffered) << text;
}

TEST_F(Shell, WorkerOutputOnBothStreamsShowsInArrivalOrder)
{
    constexpr int kLines = 6;
    // One gate per line keeps the two threads in step: the worker writes line i and waits at
    // shown[i], which the main thread opens after pumping for that line. Two lines are then not
    // under way together, which fixes the order across the two streams. The gates are declared
    // outside the shell's block because the flow refers to them until it ends.
    ShellTest::Gate shown[kLines];
    auto lineOf = [](int i) {
        return (i % 2 ? "WARNING: line " : "progress line ") + std::to_string(i) + "\n";
    };
    std::string expected;
    std::vector<bool> seen;
    std::string text;
    {
        Settings settings;
        settings.flow = [&] {
            for (int i = 0; i < kLines; ++i) {
                // Each line waits until the window has shown the one before.
                fputs(lineOf(i).c_str(), i % 2 ? stderr : stdout);
                shown[i].Wait();
            }
        };
        Vellicor::Shell::Shell shell(settings);
        shell.Launch();
        for (int i = 0; i < kLines; ++i) {
            expected += lineOf(i);
            seen.push_back(ShellTest::Pump([&] { return TextOf(shell) == expected; }));
            // Opened even when the pump gave up, so a missing line is recorded as false in seen
            // and does not leave the worker waiting forever.
            shown[i].Open();
        }
        for (ShellTest::Gate& gate : shown)
            gate.Open();
        shell.Finish();
        text = TextOf(shell);
    }
    EXPECT_EQ(seen, std::vector<bool>(kLines, true));
    EXPECT_EQ(text, expected);
}

TEST_F(Shell, LinesOfBothStreamsWrittenAtOnceShowInTheOrderWritten)
{
    // All of it is written before the window takes any of it.
    std::string expected;
    // Must give the same text as the fprintf call in the flow: 0 is a warning on stderr, 1 and 2
    // are progress on stdout, 3 is a warning again.
    for (int i = 0; i < 200; ++i)
        expected += (i % 3 == 0 ? "WARNING: line " : "progress line ") + std::to_string(i) + "\n";
    bool finished = false;
    bool shown = false;
    std::string text;
    {
        Settings settings;
        settings.flow = [&] {
            for (int i = 0; i < 200; ++i)
                fprintf(i % 3 == 0 ? stderr : stdout, "%s line %d\n",
                        i % 3 == 0 ? "WARNING:" : "progress", i);
        };
        Vellicor::Shell::Shell shell(settings);
        shell.Launch();
        finished =
            TestSupport::WaitFor([&] { return shell.WorkerFinished(); }, std::chrono::seconds(20));
        // The wait ends on the length, not on equality. Lines in the wrong order then end it as
        // soon as they have all arrived, and the comparison after the block shows the difference.
        shown = ShellTest::Pump([&] { return TextOf(shell).size() >= expected.size(); });
        shell.Finish();
        text = TextOf(shell);
    }
    EXPECT_TRUE(finished);
    EXPECT_TRUE(shown);
    EXPECT_EQ(text, expected);
}

TEST_F(Shell, AVerboseFlowNeverWaitsForTheWindowWhichKeepsTheNewestLines)
{
    constexpr int kLines = 100000;
    constexpr int kMaxLines = Vellicor::Shell::LogWindow::kMaxLines;
    auto lineOf = [](int i) { return "file " + std::to_string(i) + " of the run"; };
    bool finished = false;
    bool caughtUp = false;
    std::string text;
    {
        Settings settings;
        settings.flow = [&] {
            for (int i = 0; i < kLines; ++i)
                puts(lineOf(i).c_str());
        };
        Vellicor::Shell::Shell shell(settings);
        shell.Launch();
        // The main loop is not turned meanwhile: the window takes nothing, as a window busy with
        // its layout would.
        finished =
            TestSupport::WaitFor([&] { return shell.WorkerFinished(); }, std::chrono::seconds(20));
        // The last line written is the one to wait for, since earlier ones may already have been
        // dropped from the window. The limit is high because the whole backlog is taken in during
        // these turns.
        caughtUp = ShellTest::Pump(
            [&] { return EndsWith(TextOf(shell), lineOf(kLines - 1) + "\n"); }, 100000);
        shell.Finish();
        text = TextOf(shell);
    }
    EXPECT_TRUE(finished);
    EXPECT_TRUE(caughtUp);
    // The newest lines, whole and in order, and no more of them than the window keeps.
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        // Each line must end in a newline, so a text cut in mid-line fails here. The assertion
        // also has to stop the loop: npos + 1 wraps to 0, and the search would begin again from
        // the start.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_GE(lines.size(), static_cast<size_t>(kMaxLines));
    // The window may run over its limit by up to 1000 lines, so the exact number kept is not
    // fixed.
    EXPECT_LE(lines.size(), static_cast<size_t>(kMaxLines) + 1000u);
    // The number of the oldest line still shown, worked out from how many are left. With 10000
    // lines left it would be 90000, so lines[0] would have to be "file 90000 of the run", and each
    // later line one higher up to kLines - 1.
    const int first = kLines - static_cast<int>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], lineOf(first + static_cast<int>(i))) << i;
}

TEST_F(Shell, CharacterCutBetweenWritesShowsWholeAndBadBytesAreReplaced)
{
    struct Step
    {
        int descriptor;
        std::string bytes;
        std::string shown; // the whole text once the step has arrived
    };
    // The euro sign takes three bytes and the clef four. Their first bytes show nothing until the
    // last one arrives, so the step that writes only \x84 leaves the text unchanged. In the last
    // step \xFF, \xC0 and \xAF cannot form a character, and each of the three becomes a
    // replacement of its own while the text around them stays.
    const Step steps[] = {
        {STDOUT_FILENO, "x\xE2\x82", "x"},
        {STDOUT_FILENO, "\xAC\n", "x\xE2\x82\xAC\n"},
        {STDERR_FILENO, "clef \xF0\x9D", "x\xE2\x82\xAC\nclef "},
        {STDERR_FILENO, "\x84", "x\xE2\x82\xAC\nclef "},
        {STDERR_FILENO, "\x9E\n", "x\xE2\x82\xAC\nclef \xF0\x9D\x84\x9E\n"},
        {STDOUT_FILENO, "bad\xFF\xC0\xAF ok\n",
         "x\xE2\x82\xAC\nclef \xF0\x9D\x84\x9E\nbad" + R + R + R + " ok\n"},
    };
    std::vector<bool> arrived;
    std::string text;
    {
        Vellicor::Shell::Shell shell{Settings{}};
        shell.Launch();
        for (const Step& step : steps) {
            const bool written = write(step.descriptor, step.bytes.data(), step.bytes.size()) ==
                                 static_cast<ssize_t>(step.bytes.size());
            // A step that shows nothing new is read once the next one has been.
            arrived.push_back(written &&
                              ShellTest::Pump([&] { return TextOf(shell) == step.shown; }, 200));
        }
        text = TextOf(shell);
    }
    // Comparing the vectors, one entry per step, shows in the failure report which step did not
    // arrive.
    EXPECT_EQ(arrived, std::vector<bool>(std::size(steps), true));
    EXPECT_EQ(text, steps[std::size(steps) - 1].shown);
}

TEST_F(Shell, VeryLongLineIsShownWhileTheLoopKeepsTurning)
{
    // Longer than the window takes in one turn.
    constexpr size_t kLength = 3 * Vellicor::Shell::kShownPerTurn;
    constexpr size_t kMaxLine = Vellicor::Shell::LogWindow::kMaxLineLength;
    // Filled with a repeating alphabet, so that a piece lost, doubled or out of place changes the
    // text and not only its length.
    std::string line(kLength, 'x');
    for (size_t i = 0; i < kLength; ++i)
        line[i] = static_cast<char>('a' + i % 26);
    size_t largestInsert = 0;
    size_t shownWhenOtherWorkRan = 0;
    bool otherWorkRan = false;
    bool complete = false;
    size_t shownLength = 0;
    bool sameText = false;
    {
        Settings settings;
        settings.flow = [&] {
            fwrite(line.data(), 1, line.size(), stdout);
            // The bad byte comes straight after the long line, which checks that replacement still
            // works once the flood has passed. " end" is the mark the pump waits for.
            fputs("\n\xFF end\n", stdout);
        };
        Vellicor::Shell::Shell shell(settings);
        shell.Launch();
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(shell.Window()->View()));
        // GTK callbacks are plain functions that can capture nothing, so everything they need
        // travels through this struct. Its pointers lead to the locals outside the block, where
        // the results are still there to check after the shell has gone.
        struct Watch
        {
            size_t* largest;
            size_t* whenOtherWorkRan;
            bool* otherWorkRan;
            GtkTextBuffer* buffer;
            // Set by the first insertion, so the other work is posted once and not again for each
            // piece.
            bool posted = false;
        } watch{&largestInsert, &shownWhenOtherWorkRan, &otherWorkRan, buffer};
        // Every insertion is recorded; after the first, other work of normal priority is posted,
        // which must get its turn before the rest of the flood has been read.
        g_signal_connect(
            buffer, "insert-text",
            G_CALLBACK(+[](GtkTextBuffer*, GtkTextIter*, gchar*, gint length, gpointer data) {
                Watch* w = static_cast<Watch*>(data);
                *w->largest = std::max(*w->largest, static_cast<size_t>(length));
                if (w->posted)
                    return;
                // From here on later insertions only update the largest length.
                w->posted = true;
                g_idle_add_full(
                    G_PRIORITY_DEFAULT,
                    +[](gpointer data) -> gboolean {
                        Watch* w = static_cast<Watch*>(data);
                        *w->otherWorkRan = true;
                        *w->whenOtherWorkRan =
                            static_cast<size_t>(gtk_text_buffer_get_char_count(w->buffer));
                        // Runs once and removes itself. The character count it stored is what the
                        // window held at that moment, and it must be less than kLength.
                        return G_SOURCE_REMOVE;
                    },
                    w, nullptr);
            }),
            &watch);
        complete = ShellTest::Pump([&] { return EndsWith(TextOf(shell), " end\n"); }, 100000);
        shell.Finish();
        const std::string text = TextOf(shell);
        shownLength = text.size();
        // The view goes on in a new line after every kMaxLineLength characters.
        std::string expected;
        for (size_t at = 0; at < line.size(); at += kMaxLine) {
            // No break goes before the first piece, and none after the last. A line whose length
            // is an exact multiple of kMaxLine therefore gains no empty line.
            if (at != 0)
                expected += '\n';
            expected.append(line, at, kMaxLine);
        }
        sameText = text == expected + "\n" + R + " end\n";
        // The handler points at watch, which is destroyed before the shell because it was declared
        // later. It has to be removed here, or an insertion during the shell's end would write
        // through a dead pointer.
        g_signal_handlers_disconnect_matched(buffer, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             &watch);
    }
    EXPECT_TRUE(complete);
    EXPECT_TRUE(sameText) << shownLength;
    // One bounded piece per turn of the loop (with its line breaks).
    constexpr size_t kTurn = Vellicor::Shell::kShownPerTurn;
    // The most one insertion may hold: kTurn characters, one break for every kMaxLine of them, and
    // a margin of 3.
    EXPECT_LE(largestInsert, kTurn + kTurn / kMaxLine + 3u);
    EXPECT_TRUE(otherWorkRan);
    EXPECT_LT(shownWhenOtherWorkRan, kLength);
}

TEST_F(Shell, ClosingWhileTheWorkerRunsWaitsForIt)
{
    ShellTest::Gate release;
    std::atomic<bool> workerDone{false};
    bool started = false;
    bool closed = false;
    bool finishedBeforeFinish = true;
    bool finishedAfter = false;
    std::string startText;
    {
        Settings settings;
        settings.flow = [&] {
            puts("started");
            // Holds the worker until the window has closed, so the close surely happens while the
            // flow is still running.
            release.Wait();
            // Far more than a pipe holds: only a reader that still drains lets this end.
            const std::string block(16384, 'z');
            // 64 blocks of 16384 bytes make 1048576 bytes, written after the window has gone.
            for (int i = 0; i < 64; ++i)
                fwrite(block.data(), 1, block.size(), stdout);
            workerDone.store(true);
        };
        Vellicor::Shell::Shell shell(settings);
        shell.Launch();
        started = ShellTest::Pump([&] { return TextOf(shell) == "started\n"; });
        startText = TextOf(shell);
        shell.Window()->Close();
        // Returns once the window is closed, although the worker is still held at the gate.
        // Waiting for the worker is left to Finish().
        shell.RunUntilClosed();
        closed = shell.Window() == nullptr;
        // Read before the gate opens. Afterwards the worker could end at any moment and the answer
        // would depend on timing.
        finishedBeforeFinish = shell.WorkerFinished();
        // Must come before Finish(), which waits for the worker. In the other order both threads
        // would wait forever.
        release.Open();
        shell.Finish();
        finishedAfter = shell.WorkerFinished() && workerDone.load();
    }
    EXPECT_TRUE(started) << startText;
    EXPECT_TRUE(closed);
    EXPECT_FALSE(finishedBeforeFinish);
    EXPECT_TRUE(finishedAfter);
}

TEST_F(Shell, DesktopIsMadeAndBecomesTheWorkingDirectory)
{
    TestSupport::TempFolder home;
    ASSERT_FALSE(home.Root().empty());
    // Neither "nested" nor "Desktop" exists yet, so the parent folder has to be made too.
    const std::string desktop = home.Root() + "/nested/Desktop";
    std::string workerFolder;
    bool launched;
    {
        Settings settings;
        settings.desktopFolder = DesktopAt(desktop);
        // Written on the worker's thread and read by the test only after Finish() has waited for
        // that thread.
        settings.flow = [&] { workerFolder = CurrentFolder(); };
        Vellicor::Shell::Shell shell(settings);
        launched = shell.Launch();
        shell.Finish();
    }
    struct stat st = {};
    EXPECT_TRUE(launched);
    EXPECT_EQ(stat(desktop.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    char real[PATH_MAX];
    // The temporary path may contain symbolic links, so it is resolved before it is compared with
    // the worker's folder.
    ASSERT_NE(realpath(desktop.c_str(), real), nullptr);
    EXPECT_EQ(workerFolder, real);
}

TEST_F(Shell, WithoutADesktopTheWorkerRunsWhereTheProgramStarted)
{
    std::string workerFolder;
    bool launched;
    bool started;
    {
        Settings settings;
        // A lookup with no answer: it returns false and leaves an empty path. Launch() must take
        // this as "stay where you are" and still start the worker, unlike a Desktop that is named
        // but cannot be made.
        settings.desktopFolder = [](char* out, size_t size) {
            if (size > 0)
                out[0] = '\0';
            return false;
        };
        settings.flow = [&] { workerFolder = CurrentFolder(); };
        Vellicor::Shell::Shell shell(settings);
        launched = shell.Launch();
        started = shell.WorkerStarted();
        shell.Finish();
    }
    EXPECT_TRUE(launched);
    EXPECT_TRUE(started);
    EXPECT_EQ(workerFolder, m_folder);
}

TEST_F(Shell, DesktopThatIsAFileStartsNoWorkerAndSaysSo)
{
    TestSupport::TempFolder home;
    ASSERT_FALSE(home.Root().empty());
    const std::string file = home.Root() + "/Desktop";
    std::ofstream(file) << "not a folder\n";
    const struct
    {
        std::string desktop;
        // Two ways to fail. In the first case the Desktop path is itself a file. In the second its
        // parent is one, so making the folder fails and the reason names that parent.
        std::string reason;
    } cases[] = {{file, "Not a directory"},
                 {file + "/below", "cannot make folder " + file + ": Not a directory"}};
    for (const auto& [desktop, reason] : cases) {
        SCOPED_TRACE(desktop);
        // These start as the opposite of what is expected where that can be done, so a value that
        // was not filled in fails the test.
        bool flowRan = false;
        bool launched = true;
        bool started = true;
        bool stillOpen = false;
        std::string text;
        {
            Settings settings;
            settings.desktopFolder = DesktopAt(desktop);
            settings.enterDesktop = Vellicor::EnterDesktopFolder;
            settings.flow = [&] { flowRan = true; };
            Vellicor::Shell::Shell shell(settings);
            launched = shell.Launch();
            started = shell.WorkerStarted();
            // The condition is never true, so the pump uses up its whole limit of 20. That gives a
            // window that closes by itself after the failure the chance to do so before stillOpen
            // is read.
            ShellTest::Pump([] { return false; }, 20);
            stillOpen = shell.Window() != nullptr;
            text = TextOf(shell);
            // After a failed launch the window stays up with the message until someone closes it.
            // Closing it and finishing must work even though no worker was started.
            shell.Window()->Close();
            shell.RunUntilClosed();
            shell.Finish();
        }
        EXPECT_FALSE(launched);
        EXPECT_FALSE(started);
        EXPECT_FALSE(flowRan);
        EXPECT_TRUE(stillOpen);
        // The terminal's line, naming the folder and the reason.
        EXPECT_EQ(text,
                  "vellicor: cannot create the Desktop folder " + desktop + ": " + reason + "\n");
        // The failed attempt must leave the working directory as it was.
        EXPECT_EQ(CurrentFolder(), m_folder);
    }
}

TEST_F(Shell, FatalExitOfTheWorkerEndsTheProcessWithItsStatus)
{
    // This style starts the test program afresh for the child. A plain fork would copy only the
    // calling thread, which does not suit a process that uses GTK and worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A process status keeps only the low eight bits, so exit(-1) on the worker is seen as 255. If
    // Run() returned instead, the child would end with 3 and the test would fail.
    EXPECT_EXIT(
        {
            Settings settings;
            settings.flow = [] {
                puts("Gathering system summary data. This may take a few minutes...");
                fprintf(stderr, "FATAL ERROR: %s\n", "Vellicor::GatherData failed");
                exit(-1);
            };
            Vellicor::Shell::Run(settings);
            // Only the worker may end this process.
            _exit(3);
        },
        ::testing::ExitedWithCode(255), "");
}

TEST_F(Shell, RunEndsOnceTheWindowIsClosedAndTheWorkerHasFinished)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the child's stderr. The closing message gets there only if
    // Run() has put the stream back. Its "worker done 1" shows that Run() waited for the flow even
    // though the window closed early.
    EXPECT_EXIT(
        {
            static std::atomic<bool> workerDone{false};
            Settings settings;
            settings.flow = [] {
                // The user closes the window while the flow still has a lot to say.
                g_idle_add(
                    [](gpointer) -> gboolean {
                        // This part runs on the main thread. g_idle_add may be called from the
                        // worker, but GTK's own functions may not.
                        GList* windows = gtk_window_list_toplevels();
                        for (GList* w = windows; w; w = w->next)
                            gtk_window_close(GTK_WINDOW(w->data));
                        // Frees the list alone; the windows in it do not belong to the caller.
                        g_list_free(windows);
                        return G_SOURCE_REMOVE;
                    },
                    nullptr);
                // In all 1048576 bytes, more than a pipe usually holds. The flow can reach its
                // last line only while something keeps reading, even after the window has closed.
                const std::string block(16384, 'y');
                for (int i = 0; i < 64; ++i)
                    fwrite(block.data(), 1, block.size(), stdout);
                workerDone.store(true);
            };
            const int status = Vellicor::Shell::Run(settings);
            // The standard streams are back in place.
            fprintf(stderr, "Run gave %d, worker done %d\n", status, workerDone.load() ? 1 : 0);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "Run gave 0, worker done 1");
}

TEST_F(Shell, ScreenshotOfTheWindowIsSavedForReview)
{
    // Output shaped like a run's: progress, a warning, text beyond ASCII, a bad byte, a long line.
    static const char* const kOut[] = {
        "Gathering system summary data. This may take a few minutes...",
        "Gathering process info...",
        "Gathering registry info...",
        "Gathering from directories...",
        "Processing found data...",
        "Non-ASCII: Gr\xC3\xB6\xC3\x9F"
        "e \xE2\x82\xAC \xE2\x9C\x93, a bad byte: [\xFF]",
    };
    // Sizes start at 0 for the window and -1 for the picture, so the two cannot match by accident
    // when no picture was taken.
    bool shown = false;
    bool drawn = false;
    bool saved = false;
    int width = 0;
    int height = 0;
    int shotWidth = -1;
    int shotHeight = -1;
    size_t colours = 0;
    std::string error;
    {
        Settings settings;
        settings.flow = [] {
            for (const char* line : kOut)
                puts(line);
            fprintf(stderr, "WARNING: %s\n", "Vellicor::AddFolder(/nowhere) failed");
            // Forty words follow, which makes the line long enough to wrap in the picture.
            std::string longLine = "A long line wraps at the window's edge:";
            for (int i = 0; i < 40; ++i)
                longLine += " word" + std::to_string(i);
            puts(longLine.c_str());
            puts("Zip: /home/user/Desktop/KestraveLogs-2024-01-02.030405.zip");
        };
        Vellicor::Shell::Shell shell(settings);
        shell.Launch();
        shown = ShellTest::Pump([&] {
            // The two streams are read apart: the warning may come before or after the rest.
            const std::string text = TextOf(shell);
            // A finished worker is not enough, since its last output may still be unread. The ends
            // of both streams are awaited too: ".zip" closes stdout's text and "failed" closes the
            // warning on stderr.
            return shell.WorkerFinished() && text.find(".zip\n") != std::string::npos &&
                   text.find("failed\n") != std::string::npos;
        });
        // Kept as the message for a failed check, and replaced further down by the reason if
        // saving the picture fails.
        error = TextOf(shell);
        GtkWidget* window = shell.Window()->Window();
        int draws = 0;
        // Connected to run after the view's own drawing, so a count above 0 means that the text
        // has been painted. Returning FALSE lets the drawing go on as usual.
        const gulong handler = g_signal_connect_after(
            shell.Window()->View(), "draw",
            G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) -> gboolean {
                ++*static_cast<int*>(count);
                return FALSE;
            }),
            &draws);
        // The window may have been drawn before the handler was connected, so a new drawing is
        // asked for; otherwise the wait below could see none.
        gtk_widget_queue_draw(window);
        drawn = ShellTest::Pump([&] { return draws > 0; });
        ShellTest::Settle();
        // The handler writes to the local draws, so it is removed before that variable goes out of
        // scope.
        g_signal_handler_disconnect(shell.Window()->View(), handler);

        GdkWindow* surface = gtk_widget_get_window(window);
        width = gdk_window_get_width(surface);
        height = gdk_window_get_height(surface);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(surface, 0, 0, width, height);
        // No picture can be had if reading the window fails. The picture's size then stays at -1
        // and saved stays false, and the checks at the end report it.
        if (shot) {
            shotWidth = gdk_pixbuf_get_width(shot);
            shotHeight = gdk_pixbuf_get_height(shot);
            // Text on a plain background: many shades, not one flat colour.
            const int channels = gdk_pixbuf_get_n_channels(shot);
            const int stride = gdk_pixbuf_get_rowstride(shot);
            const guchar* pixels = gdk_pixbuf_read_pixels(shot);
            // One flag for each possible 24-bit colour, 16777216 in all. vector<bool> packs them
            // into bits, about 2 MiB.
            std::vector<bool> seen(1 << 24, false);
            for (int y = 0; y < shotHeight; ++y) {
                for (int x = 0; x < shotWidth; ++x) {
                    // Rows are stride bytes apart, which can be more than width times channels
                    // because of padding. A fourth channel, if there is one, is stepped over and
                    // not counted.
                    const guchar* p = pixels + y * stride + x * channels;
                    // Red, green and blue are packed into one index: 1, 2, 3 gives 65536 + 512 + 3
                    // = 66051. The highest value is 16777215, the last flag in seen.
                    const int rgb = p[0] << 16 | p[1] << 8 | p[2];
                    if (!seen[rgb]) {
                        seen[rgb] = true;
                        ++colours;
                    }
                }
            }
            // Must start as null, as GLib requires. When it is set, the error belongs to the
            // caller and has to be freed.
            GError* failure = nullptr;
            saved = gdk_pixbuf_save(shot, SHELL_SCREENSHOT_PATH, "png", &failure, nullptr);
            if (failure) {
                error = failure->message;
                g_error_free(failure);
            }
            // The picture belongs to this test. It is released only after counting and saving,
            // because pixels points into its memory.
            g_object_unref(shot);
        }
        shell.Window()->Close();
        shell.RunUntilClosed();
    }
    EXPECT_TRUE(shown) << error;
    EXPECT_TRUE(drawn);
    EXPECT_GT(width, 100);
    EXPECT_GT(height, 100);
    EXPECT_EQ(shotWidth, width);
    EXPECT_EQ(shotHeight, height);
    EXPECT_GT(colours, 8u);
    EXPECT_TRUE(saved) << error;
    struct stat st = {};
    EXPECT_EQ(stat(SHELL_SCREENSHOT_PATH, &st), 0);
    EXPECT_GT(st.st_size, 0);
}

} // namespace
