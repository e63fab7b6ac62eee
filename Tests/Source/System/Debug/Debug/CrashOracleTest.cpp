// Crash reports held against a debugger at the same fault: crash_oracle_child arms the core's
// catcher and the crash library as an application does and faults in a known shape; gdb attaches,
// stops at the fault, records the faulting thread's frames and registers and detaches, passing the
// signal on, so that both reports are written from that same fault. Each report line must agree
// with what gdb saw. Faults that need no debugger (a library constructor that faults inside
// dlopen, a report handler that never returns, a stack that overflows) are checked against the
// process's own facts, each run under a watchdog.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "Support/WaitFor.h"

namespace {

using ReportTest::ChildFolder;
using ReportTest::ChildResult;
using ReportTest::Lines;
using ReportTest::RecordLines;

constexpr char kGdb[] = "/usr/bin/gdb";

// The sanitizer leaves the faults to the catchers, which are on.
const std::vector<std::string> kCrashEnvironment = {
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0",
    "DisableExceptionHandler=",
};

std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '|'))
        fields.push_back(field);
    return fields;
}

uint64_t Hex(const std::string& text)
{
    return std::stoull(text, nullptr, 16);
}

// One frame of a report or of the debugger: its address (the return address of a caller) and
// its function's name ("" when none is given).
struct Frame
{
    uint64_t address = 0;
    std::string function;
};

// What the debugger saw at the fault.
struct Oracle
{
    std::vector<Frame> frames; // the faulting thread's, innermost first
    std::map<std::string, uint64_t> registers;
};

Oracle ParseOracle(const std::string& output)
{
    Oracle oracle;
    for (const std::string& line : Lines(output)) {
        const std::vector<std::string> fields = Split(line);
        if (fields.size() >= 3 && fields[0] == "oracle-frame")
            oracle.frames.push_back({Hex(fields[2]), fields.size() > 3 ? fields[3] : ""});
        else if (fields.size() == 3 && fields[0] == "oracle-reg")
            oracle.registers[fields[1]] = Hex(fields[2]);
    }
    return oracle;
}

// The frames up to main (included): what lies beyond it is the C library's start.
std::vector<Frame> UpToMain(const std::vector<Frame>& frames)
{
    std::vector<Frame> kept;
    for (const Frame& frame : frames) {
        kept.push_back(frame);
        if (frame.function == "main" || frame.function.rfind("main(", 0) == 0)
            break;
    }
    return kept;
}

// The core report's frame lines: "0x<address> <module>   <function>+<offset>" or
// "DBG-ADDR<0x<address>>("<module>")"; skip lines are left out.
std::vector<Frame> CoreFrames(const std::string& report)
{
    std::vector<Frame> frames;
    for (const std::string& line : RecordLines(report, "Scrutor.Assertion")) {
        Frame frame;
        if (line.rfind("DBG-ADDR<0x", 0) == 0) {
            frame.address = Hex(line.substr(11));
        } else if (line.rfind("0x", 0) == 0) {
            frame.address = Hex(line.substr(2));
            const size_t plus = line.rfind('+');
            const size_t start = line.find_first_not_of(' ', line.find(' ', line.find(' ') + 1));
            if (plus != std::string::npos && start != std::string::npos && start < plus)
                frame.function = line.substr(start, plus - start);
        } else {
            continue;
        }
        frames.push_back(frame);
    }
    return frames;
}

// The crash library's stack lines of library.txt: "<depth> 0x<address> "<module>"   <name>".
std::vector<Frame> LibraryFrames(const std::string& text)
{
    std::vector<Frame> frames;
    for (const std::string& line : Lines(text)) {
        unsigned depth = 0;
        char address[32] = "";
        if (sscanf(line.c_str(), "%u 0x%16s", &depth, address) != 2)
            continue;
        Frame frame;
        frame.address = Hex(address);
        const size_t quote = line.rfind('"');
        if (quote != std::string::npos && quote > line.find('"')) {
            std::string rest = line.substr(quote + 1);
            rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
            frame.function = rest.substr(0, rest.find(" + "));
        }
        frames.push_back(frame);
    }
    return frames;
}

// The register value "<name> : 0x<value>" of the crash library's register lines.
uint64_t LibraryRegister(const std::string& text, const std::string& name)
{
    const std::string key = name + " : 0x";
    for (const std::string& line : Lines(text)) {
        for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
            if (at == 0 || line[at - 1] == ' ')
                return Hex(line.substr(at + key.size(), 16));
        }
    }
    return 0;
}

std::string CrashReport(const ChildFolder& folder)
{
    for (const std::string& name : ReportTest::ListFolder(folder.Bin() + "/Errors")) {
        if (name.size() > 10 && name.compare(name.size() - 10, 10, " Crash.txt") == 0)
            return ReportTest::ReadFile(folder.Bin() + "/Errors/" + name);
    }
    return "";
}

// "stack|<low>|<high>" of facts.txt.
std::pair<uint64_t, uint64_t> FaultStack(const ChildFolder& folder)
{
    for (const std::string& line : Lines(ReportTest::ReadFile(folder.Bin() + "/facts.txt"))) {
        const std::vector<std::string> fields = Split(line);
        if (fields.size() == 3 && fields[0] == "stack")
            return {Hex(fields[1]), Hex(fields[2])};
    }
    return {0, 0};
}

ChildResult RunWatched(const ChildFolder& folder, const std::vector<std::string>& arguments,
                       std::vector<std::string> environment = {})
{
    environment.insert(environment.begin(), kCrashEnvironment.begin(), kCrashEnvironment.end());
    TestSupport::ChildOptions options;
    options.environment = TestSupport::Assignments(environment);
    // Shorter than the 30 s a faulting thread waits for an answer: a report that hangs shows.
    options.limit = std::chrono::seconds(20);
    return TestSupport::Child(folder.Program(), arguments, options).Wait();
}

constexpr char kGdbScript[] = R"(set pagination off
set confirm off
set backtrace past-main on
handle SIG32 SIG33 SIG34 SIG35 SIG36 SIG37 SIG38 SIG39 SIG40 SIG41 SIG42 SIG43 SIG44 nostop noprint pass
continue
python
import gdb
frame = gdb.newest_frame()
index = 0
while frame is not None and index < 500:
    # A function inlined into another, and one that left by a tail call (which gdb rebuilds from
    # its debug information), have no frame of their own on the stack.
    if frame.type() not in (gdb.INLINE_FRAME, gdb.TAILCALL_FRAME):
        print("oracle-frame|%d|%x|%s" % (index, frame.pc(), frame.name() or ""))
        index += 1
    try:
        frame = frame.older()
    except gdb.error:
        break
for name in ["rip", "rsp", "rbp", "rbx", "r12", "r13", "r14", "r15", "cs", "fs", "gs"]:
    value = int(gdb.newest_frame().read_register(name)) & 0xffffffffffffffff
    print("oracle-reg|%s|%x" % (name, value))
end
detach
quit
)";

// Runs the child in a fresh folder with gdb attached from the moment it has armed; answers gdb's
// view of the fault. The child's reports are then in the folder.
struct OracleRun
{
    Oracle oracle;
    ChildResult child;
    std::string gdbOutput;
    bool unattachable = false; // the system does not let gdb attach to the child
};

OracleRun RunUnderGdb(const ChildFolder& folder, const std::vector<std::string>& arguments)
{
    OracleRun run;
    const std::string script = folder.Root() + "/oracle.gdb";
    ReportTest::WriteFile(script, kGdbScript);
    std::vector<std::string> environment = kCrashEnvironment;
    environment.push_back("ORACLE_WAIT_FOR_TRACER=1");
    TestSupport::ChildOptions options;
    options.environment = TestSupport::Assignments(environment);
    options.limit = std::chrono::seconds(90);
    TestSupport::Child child(folder.Program(), arguments, options);
    if (!ReportTest::WaitForFile(folder.Bin() + "/ready"))
        return run;
    TestSupport::ChildOptions gdbOptions;
    gdbOptions.input = "";
    gdbOptions.limit = std::chrono::seconds(60);
    ChildResult gdb =
        TestSupport::Child(kGdb, {"-batch", "-nx", "-p", std::to_string(child.Pid()), "-x", script},
                           gdbOptions)
            .Wait();
    run.gdbOutput = gdb.out + gdb.err;
    run.oracle = ParseOracle(gdb.out);
    run.unattachable = run.gdbOutput.find("ptrace: Operation not permitted") != std::string::npos;
    // A child that no debugger could attach to is killed here; one that was seen is collected.
    if (!run.unattachable)
        run.child = child.Wait();
    return run;
}

bool HaveGdb()
{
    return access(kGdb, X_OK) == 0;
}

// The report's frames agree with the debugger's up to main: the same addresses (a caller's is its
// return address) and the same functions where they are the child's own (the C library's names
// differ: gdb may read them from its debug information, under their internal aliases).
void ExpectSameFrames(const std::vector<Frame>& oracle, const std::vector<Frame>& report,
                      const std::string& text)
{
    const std::vector<Frame> wanted = UpToMain(oracle);
    ASSERT_FALSE(wanted.empty());
    EXPECT_EQ(wanted.back().function, "main") << text;
    ASSERT_GE(report.size(), wanted.size()) << text;
    for (size_t i = 0; i < wanted.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(report[i].address, wanted[i].address) << text;
        const std::string& name = wanted[i].function;
        if (name.rfind("Oracle", 0) == 0 || name.rfind("CrashChild", 0) == 0 || name == "main") {
            EXPECT_EQ(report[i].function.rfind(wanted[i].function, 0), 0u)
                << report[i].function << " for gdb's " << wanted[i].function << "\n"
                << text;
        }
    }
}

TEST(CrashOracle, FramesAgreeWithTheDebuggerAtTheSameFault)
{
    if (!HaveGdb())
        GTEST_SKIP() << "gdb is not installed (Debian package gdb)";
    const struct
    {
        const char* mode;
        std::vector<std::string> functions; // gdb's frames 0, 1, ... as they must be
    } cases[] = {
        // The caller's call is its last instruction: its return address is the first byte of
        // the next function, which never ran.
        {"edge", {"CrashChildWriteNull", "OracleEdgeFail", "OracleEdgeCaller", "OracleEdgeStart"}},
        // A call into no module: the caller's frame is still there.
        {"garbage", {"", "OracleCallThrough", "OracleOuter", "main"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.mode);
        ChildFolder folder(CRASH_ORACLE_CHILD_PATH);
        const OracleRun run = RunUnderGdb(folder, {"both", entry.mode});
        if (run.unattachable)
            GTEST_SKIP() << "gdb may not attach to a process here";
        ASSERT_TRUE(run.child.Finished()) << run.gdbOutput;
        ASSERT_GE(run.oracle.frames.size(), entry.functions.size()) << run.gdbOutput;
        for (size_t i = 0; i < entry.functions.size(); ++i)
            ASSERT_EQ(run.oracle.frames[i].function, entry.functions[i]) << run.gdbOutput;

        const std::string report = CrashReport(folder);
        ASSERT_FALSE(report.empty()) << run.child.err;
        ExpectSameFrames(run.oracle.frames, CoreFrames(report), report);
        const std::string library = ReportTest::ReadFile(folder.Bin() + "/library.txt");
        ExpectSameFrames(run.oracle.frames, LibraryFrames(library), library);
    }
}

TEST(CrashOracle, AbortIsReportedWithItsOwnRegistersAndStack)
{
    if (!HaveGdb())
        GTEST_SKIP() << "gdb is not installed (Debian package gdb)";
    // "abort" calls abort(); "throw" throws an exception that nobody catches, which the library
    // reports first (with the registers the thread reads of itself) and then the abort it ends in.
    for (const std::string mode : {"abort", "throw"}) {
        SCOPED_TRACE(mode);
        ChildFolder folder(CRASH_ORACLE_CHILD_PATH);
        const OracleRun run = RunUnderGdb(folder, {"library", mode});
        if (run.unattachable)
            GTEST_SKIP() << "gdb may not attach to a process here";
        ASSERT_TRUE(run.child.Finished()) << run.gdbOutput;
        EXPECT_TRUE(run.child.KilledBy(SIGABRT)) << run.child.status;
        const std::string library = ReportTest::ReadFile(folder.Bin() + "/library.txt");
        const size_t abortEvent = library.find("event|SIGABRT|");
        ASSERT_NE(abortEvent, std::string::npos) << library;
        const std::string abort = library.substr(abortEvent);
        ASSERT_FALSE(run.oracle.registers.empty()) << run.gdbOutput;
        for (const auto& [name, value] : run.oracle.registers)
            EXPECT_EQ(LibraryRegister(abort, name), value) << name << "\n" << abort;
        ExpectSameFrames(run.oracle.frames, LibraryFrames(abort), abort);
        // The header gives the main thread's own stack, not the signal handler's.
        char base[64];
        snprintf(base, sizeof base, "[Stack Base: 0x%016llx Used Space: ",
                 static_cast<unsigned long long>(FaultStack(folder).second));
        EXPECT_NE(abort.find(base), std::string::npos) << base << "\n" << abort;
        if (mode != "throw")
            continue;
        // The exception's event: the selectors are those gdb saw at the abort, the flags have
        // the bits that are always set in a user thread (bit 1 and interrupts), and the mask of
        // floating-point control bits is the processor's, as the kernel wrote it for the abort.
        const std::string own = library.substr(0, abortEvent);
        ASSERT_EQ(own.rfind("event|", 0), 0u) << library;
        ASSERT_EQ(run.oracle.registers.count("cs"), 1u) << run.gdbOutput;
        for (const char* name : {"cs", "fs", "gs"})
            EXPECT_EQ(LibraryRegister(own, name), run.oracle.registers.at(name)) << name << "\n"
                                                                                 << own;
        EXPECT_EQ(LibraryRegister(own, "rflags") & 0x202, 0x202u) << own;
        ASSERT_NE(LibraryRegister(abort, "mxcsrmask"), 0u) << abort;
        EXPECT_EQ(LibraryRegister(own, "mxcsrmask"), LibraryRegister(abort, "mxcsrmask")) << own;
    }
}

TEST(CrashOracle, LongStackSaysHowManyFramesWereLeftOut)
{
    if (!HaveGdb())
        GTEST_SKIP() << "gdb is not installed (Debian package gdb)";
    ChildFolder folder(CRASH_ORACLE_CHILD_PATH);
    const OracleRun run = RunUnderGdb(folder, {"core", "deep"});
    if (run.unattachable)
        GTEST_SKIP() << "gdb may not attach to a process here";
    ASSERT_TRUE(run.child.Finished()) << run.gdbOutput;
    const std::string report = CrashReport(folder);
    const std::vector<std::string> lines = RecordLines(report, "Scrutor.Assertion");
    const std::vector<Frame> frames = CoreFrames(report);
    ASSERT_EQ(frames.size(), 50u) << report;
    ASSERT_GT(run.oracle.frames.size(), 50u) << run.gdbOutput;
    // The innermost frames, the line that counts the frames left out, the outermost frames.
    const size_t first = lines.size() - frames.size() == 1 ? 0 : lines.size();
    size_t skipAt = first;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("...<skipped ", 0) == 0)
            skipAt = i;
    }
    ASSERT_LT(skipAt, lines.size()) << report;
    const size_t leftOut = run.oracle.frames.size() - frames.size();
    EXPECT_EQ(lines[skipAt], "...<skipped " + std::to_string(leftOut) + " frames>...") << report;
    for (size_t i = 0; i < skipAt; ++i)
        EXPECT_EQ(frames[i].address, run.oracle.frames[i].address) << i;
    for (size_t i = skipAt; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].address, run.oracle.frames[i + leftOut].address) << i;
    const std::vector<std::string> hash = RecordLines(report, "Scrutor.HashBlock");
    EXPECT_EQ(hash.size(), lines.size() + 2);
}

TEST(CrashOracle, StackHeaderGivesTheThreadsStack)
{
    const struct
    {
        const char* mode;
        bool wholeSize; // the C library knows the stack's size (a thread it made)
    } cases[] = {{"overflow", false}, {"overflow-thread", true}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.mode);
        ChildFolder folder(CRASH_ORACLE_CHILD_PATH);
        ChildResult result = RunWatched(
            folder, {"library", entry.mode},
            {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:use_sigaltstack=0"});
        ASSERT_TRUE(result.Finished());
        const auto [low, high] = FaultStack(folder);
        ASSERT_NE(high, 0u);
        const std::string library = ReportTest::ReadFile(folder.Bin() + "/library.txt");
        unsigned long long base = 0;
        unsigned long used = 0;
        unsigned long size = 0;
        const size_t at = library.find("[Stack Base: 0x");
        ASSERT_NE(at, std::string::npos) << library;
        ASSERT_EQ(sscanf(library.c_str() + at, "[Stack Base: 0x%llx Used Space: %lu/%lu bytes]",
                         &base, &used, &size),
                  3)
            << library;
        EXPECT_EQ(base, high) << library;
        // The stack is used up: the pointer stands at most a page beyond its end.
        EXPECT_GE(used + 4096, size) << library;
        EXPECT_LE(used, size + 4096) << library;
        if (entry.wholeSize) {
            EXPECT_EQ(size, high - low) << library;
        }
    }
}

// The build id of an ELF file as readelf -n prints it; "" when it has none.
std::string ReadelfBuildId(const std::string& path)
{
    ChildResult result = TestSupport::Child("/usr/bin/readelf", {"-n", path}).Wait();
    const size_t at = result.out.find("Build ID: ");
    if (at == std::string::npos)
        return "";
    return result.out.substr(at + 10, result.out.find_first_of("\r\n", at) - at - 10);
}

TEST(CrashOracle, FaultAddressProgramAndBuildIdAreWhole)
{
    if (access("/usr/bin/readelf", X_OK) != 0)
        GTEST_SKIP() << "readelf is not installed (Debian package binutils)";
    ChildFolder folder(CRASH_ORACLE_CHILD_PATH);
    ChildResult result = RunWatched(folder, {"both", "far"});
    ASSERT_TRUE(result.Finished());
    EXPECT_TRUE(result.ExitedWith(1)) << result.status;
    const std::string report = CrashReport(folder);
    EXPECT_NE(report.find("\r\nEXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 123456789000\r\n"),
              std::string::npos)
        << report;
    // A program outside a bundle is its executable.
    EXPECT_NE(report.find("\r\nProgram:\t" + folder.Program() + "\r\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\r\nApp:      crash_oracle_child\r\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("Showing 0 threads"), std::string::npos);

    const std::string id = ReadelfBuildId(folder.Program());
    ASSERT_GT(id.size(), 32u) << "the program has no 20-byte build id";
    bool found = false;
    for (const std::string& line : RecordLines(report, "Scrutor.DebugModules")) {
        if (line.find("/crash_oracle_child\" ") != std::string::npos) {
            found = true;
            EXPECT_NE(line.find(" build-id:" + id + ">"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(found) << report;
    const std::string library = ReportTest::ReadFile(folder.Bin() + "/library.txt");
    EXPECT_NE(library.find("/crash_oracle_child\" build-id:" + id + "\n"), std::string::npos)
        << library;
}

TEST(CrashOracle, FaultInALibraryConstructorEndsWithAWholeReport)
{
    // dlopen runs the constructor with the loader's lock held: naming the frames must not wait
    // for that lock. Each catcher alone.
    for (const char* arming : {"core", "library"}) {
        SCOPED_TRACE(arming);
        ChildFolder folder(CRASH_ORACLE_CHILD_PATH);
        ChildResult result = RunWatched(folder, {arming, "dlopen", CRASH_ORACLE_LIBRARY_PATH});
        ASSERT_TRUE(result.Finished()) << "the report hung";
        if (std::string(arming) == "core") {
            EXPECT_TRUE(result.ExitedWith(1)) << result.status;
            const std::string report = CrashReport(folder);
            const std::vector<Frame> frames = CoreFrames(report);
            ASSERT_FALSE(frames.empty()) << report;
            EXPECT_EQ(frames[0].function, "OracleConstructorFault") << report;
            EXPECT_NE(report.find("    Memory Dump\r\n"), std::string::npos) << report;
            EXPECT_EQ(report.find("could not be written whole"), std::string::npos);
        } else {
            const std::string library = ReportTest::ReadFile(folder.Bin() + "/library.txt");
            const std::vector<Frame> frames = LibraryFrames(library);
            ASSERT_FALSE(frames.empty()) << library;
            EXPECT_EQ(frames[0].function, "OracleConstructorFault") << library;
            EXPECT_NE(library.find("\nend\n"), std::string::npos) << library;
        }
    }
}

TEST(CrashOracle, FaultWhileTheLoaderListsItsImagesEndsWithinTheAnswerLimit)
{
    // The faulting thread holds the loader's lock on its list of images, which the walk of its
    // stack waits for: the report cannot be written whole. The thread waits no longer than the
    // answer limit in all, also when the server parks it (to read its stack) before it has begun
    // to wait; then the process ends by its fault and the report says that it was cut short.
    // Several run at once, as the park comes before the wait in some runs only.
    constexpr int kRuns = 10;
    std::vector<std::unique_ptr<ChildFolder>> folders;
    std::vector<TestSupport::Child> children;
    std::vector<std::string> environment = kCrashEnvironment;
    environment.push_back("ORACLE_ANSWER_LIMIT_MS=3000");
    TestSupport::ChildOptions options;
    options.environment = TestSupport::Assignments(environment);
    // Past the limit, well short of twice it.
    options.limit = std::chrono::milliseconds(5000);
    for (int i = 0; i < kRuns; ++i) {
        folders.push_back(std::make_unique<ChildFolder>(CRASH_ORACLE_CHILD_PATH));
        children.emplace_back(folders.back()->Program(), std::vector<std::string>{"core", "phdr"},
                              options);
    }
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const ChildResult result = children[i].Wait();
        ASSERT_TRUE(result.Finished()) << "the faulting thread waited past the answer limit";
        EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
        const std::string report = CrashReport(*folders[i]);
        EXPECT_NE(report.find("\r\n*** This report could not be written whole. ***\r\n"),
                  std::string::npos)
            << report;
    }
}

TEST(CrashOracle, ReportHandlerThatNeverReturnsDoesNotKeepTheProcess)
{
    // A fault's report whose last handler never returns: the faulting thread is held while the
    // report runs, and let go once its answer limit has passed. A fault during an assertion
    // report that never ends: the faulting thread waits no longer than that limit either. Then
    // the fault ends the process.
    for (const char* mode : {"hang", "assert-hang"}) {
        SCOPED_TRACE(mode);
        ChildFolder folder(CRASH_ORACLE_CHILD_PATH);
        ChildResult result = RunWatched(folder, {"core", mode}, {"ORACLE_ANSWER_LIMIT_MS=1000"});
        ASSERT_TRUE(result.Finished()) << "the process was kept";
        EXPECT_TRUE(result.KilledBy(SIGSEGV)) << result.status;
        if (std::string(mode) == "hang") {
            EXPECT_NE(CrashReport(folder).find("    Memory Dump\r\n"), std::string::npos);
        }
    }
}

} // namespace
