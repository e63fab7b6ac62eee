// Report files: the error line, the critical-error text, the CR-LF writers, hex dumps and whole
// report files compared with golden texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "Support/TempFolder.h"
#include "System/Debug/Debug/ModuleRecords.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/File/File.h"

namespace {

using namespace Kestrave::Debug;

// An anonymous in-memory file: what a writer wrote is read back whole.
class MemoryFile
{
public:
    // The file has no path and vanishes with its descriptor, so the cases leave nothing on disk
    // and cannot meet each other's text.
    MemoryFile() : m_Descriptor(memfd_create("report", MFD_CLOEXEC)) {}
    ~MemoryFile() { close(m_Descriptor); }
    int Descriptor() const { return m_Descriptor; }
    std::string Text() const
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        off_t offset = 0;
        // pread takes its own offset and leaves the descriptor's position alone, so reading back
        // does not disturb where a writer would go on. The loop ends at the end of the file, where
        // pread gives 0, or on an error.
        while ((n = pread(m_Descriptor, buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return text;
    }

private:
    int m_Descriptor;
};

// Builds expected file texts. The last line gets its ending too, and an empty list gives an empty
// text.
std::string CrLf(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// Two pages at a fixed address: the first readable and filled with a known pattern, the second
// PROT_NONE. Fixed addresses keep the dumps' address columns exact.
class FixedPages
{
public:
    static constexpr uintptr_t kBase = 0x5a000000;

    FixedPages()
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_Size = 2 * page;
        // MAP_FIXED_NOREPLACE makes the call fail if something already lies at the address, where
        // plain MAP_FIXED would overwrite it. A kernel that does not know the flag takes the
        // address as a hint and may choose another, so the result is compared with the wanted base
        // and given back if it differs.
        void* at = mmap(reinterpret_cast<void*>(kBase), m_Size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (at != reinterpret_cast<void*>(kBase)) {
            if (at != MAP_FAILED)
                munmap(at, m_Size);
            // m_Bytes stays null here, so Mapped() answers false and the test can skip itself.
            return;
        }
        m_Bytes = static_cast<unsigned char*>(at);
        // The expected dumps follow from this formula: offset 0x20 gives 32 * 7 + 1 = 225, shown
        // as E1. The values repeat after 256 bytes.
        for (size_t i = 0; i < page; ++i)
            m_Bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        // Copies 15 characters and the terminating zero, exactly one dump row at offset 0x10. This
        // has to come before the protection call below in spirit of setup order only; the row
        // itself lies in the readable page.
        memcpy(m_Bytes + 0x10, "Hello, report!\n", 16);
        mprotect(m_Bytes + page, page, PROT_NONE);
        m_PageSize = page;
    }
    ~FixedPages()
    {
        if (m_Bytes != nullptr)
            munmap(m_Bytes, m_Size);
    }
    // The expected texts name 5a001000 as the start of the unreadable page, which holds only for
    // pages of 4096 bytes. With other sizes the tests are skipped.
    bool Mapped() const { return m_Bytes != nullptr && m_PageSize == 4096; }

private:
    unsigned char* m_Bytes = nullptr;
    size_t m_Size = 0;
    size_t m_PageSize = 0;
};

TEST(ReportFile, ErrorLine)
{
    struct Case
    {
        const char* name;
        int32_t line;
        int32_t code;
        const char* title;
        std::string expected;
    };
    // The name is longer than the error line can hold. Its case expects the first 127 characters
    // of the name and nothing of the code or title behind it.
    const std::string longName(200, 'n');
    const Case cases[] = {
        {"C:/src/alpha", 7, kAssertionFailureCode, "ERROR #2 (0x13370002) Assertion Failure",
         "C:/src/alpha(7) : error 322371586: ERROR #2 (0x13370002) Assertion Failure"},
        {"EXC_BAD_ACCESS", -1, kFatalExceptionCode, "crash",
         "EXC_BAD_ACCESS : error 322371585: crash"},
        {nullptr, 0, 5, "t", " : error 5: t"},
        {longName.c_str(), 3, 5, "t", longName.substr(0, 127)},
    };
    // The line number appears in parentheses for 7 but is left out for 0 and -1. A null name
    // leaves its place empty, so that line begins with the blank before the colon.
    for (const Case& c : cases) {
        ReportContext context{};
        context.name = c.name;
        context.line = c.line;
        context.code = c.code;
        strcpy(context.texts.title, c.title);
        BuildErrorLine(&context);
        EXPECT_EQ(std::string(context.texts.errorLine), c.expected);
    }
}

TEST(ReportFile, CriticalErrorTextOfAnAssertionAndOfAnException)
{
    ReportContext assertion{};
    assertion.name = "C:/src/alpha";
    assertion.line = 7;
    assertion.code = kAssertionFailureCode;
    assertion.text = "x > 0";
    strcpy(assertion.texts.title, "ERROR #2 (0x13370002) Assertion Failure");
    strcpy(assertion.texts.programPath, "/opt/app");
    // An assertion shows File, Line and Expression. Without exception data the thread is printed
    // as 0x00000000.
    BuildCriticalErrorText(&assertion);
    EXPECT_STREQ(assertion.texts.criticalText,
                 "This application has encountered a critical error:\n\n"
                 "ERROR #2 (0x13370002) Assertion Failure\n"
                 "Program:\t/opt/app\n"
                 "File:\tC:/src/alpha\nLine:\t7\n"
                 "Expression:\tx > 0\n"
                 "Crashed Thread:\t0x00000000\n");

    ExceptionData data{};
    // Wider than the eight hex digits printed: only the low 32 bits, abcd5678, appear in the text.
    data.threadId = 0x1234abcd5678ull;
    ReportContext exception{};
    exception.name = "EXC_BAD_ACCESS";
    exception.line = -1;
    exception.code = kFatalExceptionCode;
    exception.exception = &data;
    strcpy(exception.texts.title, "T");
    strcpy(exception.texts.programPath, "/opt/app");
    // With exception data, an Exception line replaces File, Line and Expression. The text is still
    // null here, so its place between the blank lines stays empty.
    BuildCriticalErrorText(&exception);
    EXPECT_STREQ(exception.texts.criticalText,
                 "This application has encountered a critical error:\n\nT\n"
                 "Program:\t/opt/app\n"
                 "Exception:\tEXC_BAD_ACCESS\n"
                 "\n\n\n"
                 "Crashed Thread:\t0xabcd5678\n");

    exception.text = "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000";
    // Building again replaces the earlier text as a whole, so a context can be changed and
    // rebuilt.
    BuildCriticalErrorText(&exception);
    EXPECT_NE(std::string(exception.texts.criticalText)
                  .find("\n\nEXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000\n\n"),
              std::string::npos);

    // A text that does not fit is cut within the area.
    std::string huge(3000, 'h');
    // The context borrows this pointer, so the string must live until the text has been built. The
    // result stops at 2047 characters.
    assertion.text = huge.c_str();
    BuildCriticalErrorText(&assertion);
    EXPECT_EQ(strlen(assertion.texts.criticalText), 2047u);
}

TEST(ReportFile, CodeNames)
{
    EXPECT_STREQ(GetReportCodeName(kFatalExceptionCode), "Fatal Exception");
    EXPECT_STREQ(GetReportCodeName(kAssertionFailureCode), "Assertion Failure");
    // A code outside the known ones gets a general name, never null, so callers can print the
    // result directly.
    EXPECT_STREQ(GetReportCodeName(0x13370003), "Unknown Error");
}

TEST(ReportFile, WriteCrLfText)
{
    struct Case
    {
        const char* text;
        std::string expected;
    };
    // 5000 line feeds become 10000 bytes after conversion, and the line ending written in front
    // makes 10002.
    const std::string many(5000, '\n');
    std::string manyExpected = "\r\n";
    for (int i = 0; i < 5000; ++i)
        manyExpected += "\r\n";
    // The output starts with a line ending of its own. Another is added at the end only if the
    // text does not already close with one, so "a" followed by a line feed does not gain an empty
    // line. A carriage return already in the text is not doubled, and null counts as an empty
    // text.
    const Case cases[] = {
        {"a\nb", "\r\na\r\nb\r\n"},
        {"", "\r\n\r\n"},
        {nullptr, "\r\n\r\n"},
        {"a\n", "\r\na\r\n"},
        {"a\r\nb", "\r\na\r\nb\r\n"},
        {"\n\n", "\r\n\r\n\r\n"},
        // Larger than the work buffer once converted: written in parts, nothing lost.
        {many.c_str(), manyExpected},
    };
    for (const Case& c : cases) {
        MemoryFile file;
        WriteCrLfText(file.Descriptor(), c.text);
        EXPECT_EQ(file.Text(), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(ReportFile, LinesAreCutTo509Characters)
{
    MemoryFile file;
    FileLogWriter writer(file.Descriptor());
    // A line of exactly 509 characters must come out whole, and the next one, of 600, is cut to
    // the same length. Both still get their line ending, so a cut line never runs into the
    // following one.
    const std::string exact(509, 'e');
    const std::string longer(600, 'l');
    writer.WriteLine("%s", exact.c_str());
    writer.WriteLine("%s", longer.c_str());
    // A null format writes an empty line.
    writer.WriteLine(nullptr);
    writer.WriteLine("%d-%s", 5, "x");
    EXPECT_EQ(file.Text(), exact + "\r\n" + longer.substr(0, 509) + "\r\n" + "\r\n" + "5-x\r\n");
}

TEST(ReportFile, StreamWriterWritesTheSameLines)
{
    TestSupport::TempFolder folder;
    std::string path = folder.Path("lines.txt");
    Kestrave::File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(Kestrave::File::Open(path.c_str(), 0x402, &stream));
    {
        // The block ends the writer's life before the stream it was given is closed.
        ScrutorReport writer(stream);
        writer.WriteLine("first %d", 1);
        writer.WriteLine("%s", std::string(700, 's').c_str());
    }
    // Closed before reading back, so that the lines are in the file by then.
    Kestrave::File::Close(stream);
    EXPECT_EQ(ReportTest::ReadFile(path), "first 1\r\n" + std::string(509, 's') + "\r\n");
}

TEST(ReportFile, HexDumpOfKnownMemory)
{
    FixedPages pages;
    if (!pages.Mapped())
        GTEST_SKIP() << "the fixed test address is not available";
    // The cases are built from this base because the addresses are printed as part of each row.
    const uint64_t base = FixedPages::kBase;
    struct Case
    {
        uint64_t address;
        uint64_t size;
        bool ruler;
        std::vector<std::string> lines;
    };
    // Sizes are rounded up to whole rows of 16, so 20 bytes print two. With the ruler, rows start
    // at a multiple of 16 and the stars mark the requested address: 0x13 lies in the row of 0x10,
    // and its 16 bytes run into the next row. Without the ruler the first row starts at the
    // address itself, as with 0xff8. Bytes that cannot be printed show as dots, and a size of 0
    // writes nothing.
    const Case cases[] = {
        {base + 0x10,
         20,
         false,
         {"5a000010: 48 65 6C 6C  6F 2C 20 72  65 70 6F 72  74 21 0A 00  Hello, report!..",
          "5a000020: E1 E8 EF F6  FD 04 0B 12  19 20 27 2E  35 3C 43 4A  ......... '.5<CJ"}},
        {base + 0x13,
         16,
         true,
         {"* = addr           **                                            *",
          "5a000010: 48 65 6C 6C  6F 2C 20 72  65 70 6F 72  74 21 0A 00  Hello, report!..",
          "5a000020: E1 E8 EF F6  FD 04 0B 12  19 20 27 2E  35 3C 43 4A  ......... '.5<CJ"}},
        // The last readable row, then the PROT_NONE page ends the dump.
        {base + 0xff0,
         48,
         false,
         {"5a000ff0: 91 98 9F A6  AD B4 BB C2  C9 D0 D7 DE  E5 EC F3 FA  ................",
          "5a001000: <can't read from this address>"}},
        {base + 0x1000, 16, false, {"5a001000: <can't read from this address>"}},
        // A row that straddles the two pages cannot be read whole.
        {base + 0xff8, 16, false, {"5a000ff8: <can't read from this address>"}},
        {0, 1024, false, {"0: <can't read from this address>"}},
        {base, 0, false, {}},
    };
    for (const Case& c : cases) {
        MemoryFile file;
        FileLogWriter writer(file.Descriptor());
        // The dump must survive addresses it cannot read: it writes one line saying so and stops,
        // where a plain read of the PROT_NONE page would end the test process.
        HexDump(&writer, c.address, c.size, c.ruler);
        EXPECT_EQ(file.Text(), CrLf(c.lines)) << std::hex << c.address;
    }
}

TEST(ReportFile, FrameAndModuleLines)
{
    StackFrame bare{};
    bare.address = 0x401000;
    bare.module = "collector";
    char line[512];
    // With no function name known, the frame is written as a DBG-ADDR entry holding just the
    // address and the module.
    FormatFrameLine(&bare, line, sizeof line);
    EXPECT_STREQ(line, "DBG-ADDR<0x401000>(\"collector\")");

    StackFrame named = bare;
    named.function = "Gather";
    named.offset = 12;
    FormatFrameLine(&named, line, sizeof line);
    EXPECT_STREQ(line, "0x401000 collector               Gather+12");

    // Parameters are printed in hex only when this flag is set, and the source position only when
    // a file is given. Each part is appended to the form tested above.
    named.hasParameters = true;
    named.parameters[0] = 1;
    named.parameters[1] = 0;
    named.parameters[2] = 0xff;
    named.parameters[3] = 0x10;
    named.sourceFile = "Walker.cpp";
    named.sourceLine = 88;
    FormatFrameLine(&named, line, sizeof line);
    EXPECT_STREQ(line, "0x401000 collector               Gather+12 (0x1,0x0,0xff,0x10) "
                       "(Walker.cpp,88)");

    ModuleRecord module{};
    module.base = 0x7f0000000000ull;
    module.size = 0x2000;
    strcpy(module.name, "libcore.so");
    strcpy(module.path, "/opt/lib/libcore.so");
    module.number = 3;
    // The first three groups are little-endian numbers: 78 56 34 12 is printed as 12345678, bc 9a
    // as 9abc and f0 de as def0. The last eight bytes are printed in the order they are stored.
    const uint8_t id[16] = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde, 1, 2, 3, 4, 5, 6, 7, 8};
    memcpy(module.identifier, id, sizeof id);
    module.first = 10;
    module.second = 20;
    FormatModuleLine(&module, line, sizeof line);
    EXPECT_STREQ(line,
                 "DBG-MODULE<0x7f0000000000 00002000 \"libcore.so\" \"/opt/lib/libcore.so\" 3 "
                 "{12345678-9abc-def0-0102030405060708} 10 20>");
    // A time stamp of 0 was left out of the line above. Any value is written in hex, padded with
    // blanks to eight places, which puts five extra blanks before abc.
    module.timeStamp = 0xabc;
    FormatModuleLine(&module, line, sizeof line);
    EXPECT_NE(std::string(line).find(" 10 20      abc>"), std::string::npos) << line;

    // Room for 15 characters and the terminator, so the line is cut in the middle of the address
    // but still ends properly.
    char small[16];
    FormatModuleLine(&module, small, sizeof small);
    EXPECT_STREQ(small, "DBG-MODULE<0x7f");

    ModuleRecord list[2];
    uint32_t count = 0;
    // Added after the higher base, so the list starts out in the wrong order and the sort below
    // has something to do.
    ModuleRecord low = module;
    low.base = 0x1000;
    EXPECT_TRUE(AddModuleRecord(list, &count, 2, &module));
    EXPECT_TRUE(AddModuleRecord(list, &count, 2, &low));
    // Both places are taken, so the record is refused and the count stays at 2 instead of running
    // past the array.
    EXPECT_FALSE(AddModuleRecord(list, &count, 2, &low));
    EXPECT_EQ(count, 2u);
    qsort(list, count, sizeof list[0], &CompareModuleAddress);
    EXPECT_EQ(list[0].base, 0x1000u);
    EXPECT_EQ(list[1].base, 0x7f0000000000ull);
}

TEST(ReportFile, FindBundleExecutable)
{
    ReportTest::ChildFolder folder; // only for its fresh folder
    const std::string root = folder.Root();
    ReportTest::WriteFile(root + "/Plain.app/readme", "no information list\n");
    ReportTest::WriteFile(root + "/Listed.app/Contents/Info.plist",
                          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                          "<key>CFBundleExecutable</key><string>tool</string></dict></plist>");
    ReportTest::WriteFile(root + "/Listed.app/Contents/MacOS/tool", "#!/bin/sh\n", true);
    const char* names[] = {"Missing.app", "Plain.app", "Listed.app"};
    // Filled beforehand, so a search that finds nothing has to clear the buffer and not just leave
    // it alone.
    char out[1024] = "stale";
    // The names are tried in order and unusable ones are passed over: the first has no folder and
    // the second no information list. The third names "tool" under CFBundleExecutable, which is
    // looked up in Contents/MacOS.
    FindBundleExecutable(out, names, 3, root.c_str());
    EXPECT_EQ(std::string(out), root + "/Listed.app/Contents/MacOS/tool");
    // The count limits the search to the first two names, so the usable third one is not reached
    // and the result is empty. A null list also gives an empty result, despite its count of 2.
    FindBundleExecutable(out, names, 2, root.c_str());
    EXPECT_STREQ(out, "");
    FindBundleExecutable(out, nullptr, 2, root.c_str());
    EXPECT_STREQ(out, "");
}

TEST(ReportFile, WriteIndentedAndClearText)
{
    // The text is appended to what the buffer holds, after the given number of blanks. The second
    // call has room for 11 characters in all: 7 are present and 2 are blanks, so only "ef" of
    // "efghij" fits.
    char buffer[12] = "ab";
    WriteIndented("cd", 3, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "ab   cd");
    WriteIndented("efghij", 2, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "ab   cd  ef");
    ClearText(buffer);
    EXPECT_STREQ(buffer, "");
    // Null is accepted and does nothing.
    ClearText(nullptr);
}

// --- Whole report files ------------------------------------------------------------------------

// A fresh errors folder and an armed configuration with known texts.
class GoldenReport
{
public:
    GoldenReport()
    {
        // Starts from zeros, so the fields not set here, such as the reporter path, are empty. The
        // texts chosen return in the header and in the records of the expected reports.
        ReportConfig config{};
        strcpy(config.projectName, "Vellicor");
        strcpy(config.version, "Release");
        config.buildNumber = 7;
        config.reportProjectId = 51;
        strcpy(config.reportBuildNumber, "b7");
        strcpy(config.priority, "high");
        strcpy(config.platform, "linux");
        strcpy(config.module, "core");
        strcpy(config.application, "Collector");
        strcpy(config.sessionId, "S-1");
        // Armed in the test process: without the crash catcher.
        setenv("DisableExceptionHandler", "YES", 1);
        ArmReporting(&config);
        // Removed again so that tests and child processes started later do not inherit the
        // setting.
        unsetenv("DisableExceptionHandler");
        // The summary belongs to the whole process. One left by an earlier test would appear in
        // place of the error line in this report.
        SetSummary(nullptr);
    }
    GoldenReport(const GoldenReport&) = delete;
    GoldenReport& operator=(const GoldenReport&) = delete;

    const std::string& Folder() const { return m_Folder; }

    // A context as the dispatcher leaves it, with fixed texts.
    void FillContext(ReportContext* context)
    {
        // These texts must be in place before the two build calls at the end, which combine them
        // with the name, line and code the test has set. A test that changes the title or text
        // afterwards has to build again.
        strcpy(context->texts.title, "ERROR #2 (0x13370002) Assertion Failure");
        strcpy(context->texts.programPath, "/opt/Vellicor");
        strcpy(context->texts.applicationFolder, "/opt/");
        strcpy(context->texts.applicationName, "Vellicor");
        strcpy(context->texts.timeText, "2026-03-04 05.06.07");
        strcpy(context->texts.errorsFolder, m_Folder.c_str());
        BuildErrorLine(context);
        BuildCriticalErrorText(context);
    }

    // The file with the values of the Time, User and Computer lines replaced by "*".
    static std::string Masked(std::string text)
    {
        // These values depend on the clock, the account and the machine, so they cannot stand in a
        // golden text. Only the first line with each key is masked, and a missing key is skipped,
        // which leaves the difference to show in the comparison.
        for (const char* key : {"Time:     ", "User:     ", "Computer: "}) {
            size_t start = text.find(std::string("\r\n") + key);
            if (start == std::string::npos)
                continue;
            // Steps over the line ending, two characters, and the key, so that just the value is
            // replaced.
            start += 2 + strlen(key);
            size_t end = text.find("\r\n", start);
            text.replace(start, end - start, "*");
        }
        return text;
    }

private:
    // Has to be declared before m_Folder, whose initial value is read from it. Its folder lasts as
    // long as this object.
    TestSupport::TempFolder m_Temp;
    std::string m_Folder = m_Temp.Root();
};

// The Time, User and Computer values are stars because the report is passed through Masked()
// before it is compared.
const std::vector<std::string> kHeader = {
    std::string(78, '='),
    "Vellicor: Release (build 7)",
    "",
    "App:      Vellicor",
    "Time:     *",
    "User:     *",
    "Computer: *",
    std::string(78, '-'),
};

// The record blocks shared by both golden reports, where only the summary differs. The module
// block is empty here, as in an assertion report; the crash test removes its module lines before
// comparing.
std::vector<std::string> Records(const std::string& summary)
{
    return {
        "<Application:>",
        "Collector",
        "<:Application>",
        "",
        "",
        "<Scrutor.SessionId:>",
        "S-1",
        "<:Scrutor.SessionId>",
        "",
        "<Scrutor.ProjectId:>",
        "51",
        "<:Scrutor.ProjectId>",
        "",
        "<Scrutor.BuildNumber:>",
        "b7",
        "<:Scrutor.BuildNumber>",
        "",
        "<Scrutor.Module:>",
        "core",
        "<:Scrutor.Module>",
        "",
        "<Scrutor.Platform:>",
        "linux",
        "<:Scrutor.Platform>",
        "",
        "<Scrutor.Priority:>",
        "high",
        "<:Scrutor.Priority>",
        "",
        "<Scrutor.Summary:>",
        summary,
        "<:Scrutor.Summary>",
        "",
        "<Scrutor.Assertion:>",
        "",
        "<:Scrutor.Assertion>",
        "",
        "<Scrutor.HashBlock:>",
        "DBG-OPTIONS<FunctionsOnly>",
        "DBG-OPTIONS<>",
        "",
        "<:Scrutor.HashBlock>",
        "",
        "",
        std::string(22, '='),
        "",
        "",
        "<Scrutor.DebugModules:>",
        "",
        "<:Scrutor.DebugModules>",
        "",
        "",
    };
}

// The frame of a section heading: an empty line, the title between two rules of 40 dashes, and
// another empty line.
std::vector<std::string> Section(const std::string& title)
{
    return {"", std::string(40, '-'), "    " + title, std::string(40, '-'), ""};
}

// Appends the lists in the order they are passed; the fold over the comma operator guarantees that
// order.
template <typename... Parts> std::vector<std::string> Join(const Parts&... parts)
{
    std::vector<std::string> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}

TEST(ReportFile, AssertionReportGolden)
{
    // Comes first because it arms the configuration and makes the folder that FillContext() points
    // the context to.
    GoldenReport golden;
    ReportContext context{};
    context.name = "C:/src/alpha";
    context.line = 7;
    context.code = kAssertionFailureCode;
    context.exitCode = 3;
    context.text = "x > 0";
    golden.FillContext(&context);
    WriteReportFile(&context);

    // The name is the context's time text followed by " Error.txt" for an assertion. The fatal
    // exception in the next test gets " Crash.txt".
    const std::string path = golden.Folder() + "/2026-03-04 05.06.07 Error.txt";
    EXPECT_EQ(std::string(GetLastReportPath()), path);
    const std::vector<std::string> expected =
        Join(kHeader,
             std::vector<std::string>{
                 "",
                 "This application has encountered a critical error:",
                 "",
                 "ERROR #2 (0x13370002) Assertion Failure",
                 "Program:\t/opt/Vellicor",
                 "File:\tC:/src/alpha",
                 "Line:\t7",
                 "Expression:\tx > 0",
                 "Crashed Thread:\t0x00000000",
             },
             Records("C:/src/alpha(7) : error 322371586: ERROR #2 (0x13370002) Assertion Failure"),
             std::vector<std::string>{std::string(78, '-')}, Section("Memory Dump"),
             std::vector<std::string>{
                 "Stack: 1024 bytes starting at (ESP = 00000000)",
                 "",
                 "0: <can't read from this address>",
                 "",
                 "",
                 std::string(78, '-'),
             });
    // The whole file is compared, so the order of the sections and each empty line count as well.
    // There are no registers, no code dump and no modules.
    EXPECT_EQ(GoldenReport::Masked(ReportTest::ReadFile(path)), CrLf(expected));
}

TEST(ReportFile, CrashReportGolden)
{
    GoldenReport golden;
    FixedPages pages;
    if (!pages.Mapped())
        GTEST_SKIP() << "the fixed test address is not available";
    static const char* const kNames[] = {"rax", "rbx", "rcx", "rdx",    "rdi", "rsi", "rbp",
                                         "rsp", "r8",  "r9",  "r10",    "r11", "r12", "r13",
                                         "r14", "r15", "rip", "rflags", "cs",  "fs",  "gs"};
    ExceptionData data{};
    data.threadId = 0x7ffffff0; // no thread of this process: its stack has no frames
    data.registers.count = 21;
    // Each register gets a value of one repeated digit, so a swapped column is easy to see. From
    // 16 on the digits start over: rflags is all ones and gs, number 20, all fours.
    for (uint32_t i = 0; i < 21; ++i)
        data.registers.entries[i] = {kRegisterSize64, kNames[i], 0x1111111111111111ull * (i % 16)};
    // Leaves 0x28 = 40 bytes before the unreadable page. The stack dump therefore shows two whole
    // rows and stops at the third, at 5a000ff8, which would cross into that page.
    data.registers.entries[7].value = FixedPages::kBase + 0x1000 - 0x28; // rsp
    // Points three bytes into the "Hello" row, so the code dump begins at 5a000010 and needs its
    // ruler to mark the exact address.
    data.registers.entries[16].value = FixedPages::kBase + 0x13;         // rip

    ReportContext context{};
    context.name = "EXC_BAD_ACCESS";
    context.line = -1;
    context.code = kFatalExceptionCode;
    context.exitCode = 1;
    context.text = "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000";
    context.exception = &data;
    golden.FillContext(&context);
    // FillContext() has put in the assertion's title, so it is replaced here and both texts that
    // contain it are built anew.
    strcpy(context.texts.title, "ERROR #1 (0x13370001) Fatal Exception");
    BuildErrorLine(&context);
    BuildCriticalErrorText(&context);
    // Must follow the creation of GoldenReport, whose constructor clears the summary. It stands in
    // the report in place of the error line.
    SetSummary("crash summary");
    WriteReportFile(&context);

    const std::string path = golden.Folder() + "/2026-03-04 05.06.07 Crash.txt";
    const std::vector<std::string> expected =
        Join(kHeader,
             std::vector<std::string>{
                 "",
                 "This application has encountered a critical error:",
                 "",
                 "ERROR #1 (0x13370001) Fatal Exception",
                 "Program:\t/opt/Vellicor",
                 "Exception:\tEXC_BAD_ACCESS",
                 "",
                 "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000",
                 "",
                 "Crashed Thread:\t0x7ffffff0",
             },
             Records("crash summary"), std::vector<std::string>{std::string(78, '-')},
             Section("x86 Registers"),
             std::vector<std::string>{
                 "      rax = 0000000000000000      rbx = 1111111111111111      rcx = "
                 "2222222222222222      rdx = 3333333333333333",
                 "      rdi = 4444444444444444      rsi = 5555555555555555      rbp = "
                 "6666666666666666      rsp = 000000005a000fd8",
                 "       r8 = 8888888888888888       r9 = 9999999999999999      r10 = "
                 "aaaaaaaaaaaaaaaa      r11 = bbbbbbbbbbbbbbbb",
                 "      r12 = cccccccccccccccc      r13 = dddddddddddddddd      r14 = "
                 "eeeeeeeeeeeeeeee      r15 = ffffffffffffffff",
                 "      rip = 000000005a000013   rflags = 1111111111111111       cs = "
                 "2222222222222222       fs = 3333333333333333",
                 "       gs = 4444444444444444",
                 "",
             },
             Section("Memory Dump"),
             std::vector<std::string>{
                 "Code: 16 bytes starting at (EIP = 5A000013)",
                 "",
                 "* = addr           **                                            *",
                 "5a000010: 48 65 6C 6C  6F 2C 20 72  65 70 6F 72  74 21 0A 00  Hello, report!..",
                 "5a000020: E1 E8 EF F6  FD 04 0B 12  19 20 27 2E  35 3C 43 4A  ......... '.5<CJ",
                 "",
                 "",
                 "Stack: 1024 bytes starting at (ESP = 5A000FD8)",
                 "",
                 "5a000fd8: E9 F0 F7 FE  05 0C 13 1A  21 28 2F 36  3D 44 4B 52  ........!(/6=DKR",
                 "5a000fe8: 59 60 67 6E  75 7C 83 8A  91 98 9F A6  AD B4 BB C2  Y`gnu|..........",
                 "5a000ff8: <can't read from this address>",
                 "",
                 "",
                 std::string(78, '-'),
             });
    // A crash report lists the loaded modules (which vary with the build): there must be some,
    // and the rest of the file is compared without them.
    std::string report = ReportTest::ReadFile(path);
    const std::string modules = "<Scrutor.DebugModules:>\r\n";
    const size_t first = report.find(modules);
    ASSERT_NE(first, std::string::npos);
    // The search starts at the opening mark and looks for the empty line before the closing one,
    // so the module lines are exactly what lies between.
    const size_t end = report.find("\r\n\r\n<:Scrutor.DebugModules>", first);
    ASSERT_NE(end, std::string::npos);
    const std::string lines = report.substr(first + modules.size(), end - first - modules.size());
    // rfind with position 0 can match only at the very start, so this checks that the first line
    // is a module entry.
    EXPECT_EQ(lines.rfind("DBG-MODULE<0x", 0), 0u) << lines;
    EXPECT_NE(lines.find("libc.so"), std::string::npos);
    // The two extra characters take away the last module's line ending. What stays is one empty
    // line between the marks, the same as Records() expects.
    report.erase(first + modules.size(), end - first - modules.size() + 2);
    EXPECT_EQ(GoldenReport::Masked(report), CrLf(expected));
}

TEST(ReportFile, ReportNeverReplacesAnother)
{
    // Reports of the same second (two processes, or a second report of this one) each get a
    // file: the name that is taken gets a number.
    GoldenReport golden;
    ReportContext context{};
    context.code = kAssertionFailureCode;
    context.text = "first";
    // Sets a fixed time text, so the three reports below all ask for the same file name.
    golden.FillContext(&context);
    WriteReportFile(&context);
    const std::string first = golden.Folder() + "/2026-03-04 05.06.07 Error.txt";
    EXPECT_EQ(std::string(GetLastReportPath()), first);
    const std::string firstText = ReportTest::ReadFile(first);
    for (const char* text : {"second", "third"}) {
        context.text = text;
        // The report takes the expression from the prepared text, so that text has to be rebuilt
        // after the change; otherwise the second file would repeat "first".
        BuildCriticalErrorText(&context);
        WriteReportFile(&context);
    }
    // In the expected order the numbered names come first, since a blank sorts before a dot.
    // Numbering starts at 2.
    EXPECT_EQ(ReportTest::ListFolder(golden.Folder()),
              (std::vector<std::string>{"2026-03-04 05.06.07 Error 2.txt",
                                        "2026-03-04 05.06.07 Error 3.txt",
                                        "2026-03-04 05.06.07 Error.txt"}));
    // The last path must be the name really used, with its number, and not the one first tried.
    EXPECT_EQ(std::string(GetLastReportPath()),
              golden.Folder() + "/2026-03-04 05.06.07 Error 3.txt");
    // The later reports must leave the first file's content untouched.
    EXPECT_EQ(ReportTest::ReadFile(first), firstText);
    EXPECT_NE(ReportTest::ReadFile(golden.Folder() + "/2026-03-04 05.06.07 Error 2.txt")
                  .find("Expression:\tsecond"),
              std::string::npos);
}

TEST(ReportFile, UnopenableReportFileWritesNothing)
{
    GoldenReport golden;
    ReportContext context{};
    context.code = kAssertionFailureCode;
    golden.FillContext(&context);
    const std::string missing = golden.Folder() + "/missing/deeper";
    // Replaces the folder set by FillContext() with one whose parent is absent too, so the report
    // file cannot be opened.
    strcpy(context.texts.errorsFolder, missing.c_str());
    WriteReportFile(&context);
    // The writer does not create the missing folders, and no file turns up elsewhere in the test's
    // folder.
    EXPECT_TRUE(ReportTest::ListFolder(golden.Folder()).empty());
    // A failed write must not leave a report marked as in progress.
    EXPECT_FALSE(System_Debug::IsReportInProgress());
}

} // namespace
