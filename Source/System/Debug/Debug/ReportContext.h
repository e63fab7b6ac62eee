// The report context: everything one crash or assertion report is built from.
//
// One process-wide context exists; the dispatcher hands it out to one report at a time. Its text
// area holds the texts the report writers share: the one-line error text, the title, the
// critical-error text, where the program lives, the report's time and the errors folder.
#pragma once

#include <cstdint>

namespace Kestrave::Debug {

constexpr int32_t kFatalExceptionCode = 0x13370001;
constexpr int32_t kAssertionFailureCode = 0x13370002;

// "Fatal Exception", "Assertion Failure" or "Unknown Error".
const char* GetReportCodeName(int32_t code);

// Size flags of a register value.
constexpr uint32_t kRegisterSize8 = 0x8;
constexpr uint32_t kRegisterSize16 = 0x10;
constexpr uint32_t kRegisterSize32 = 0x20;
constexpr uint32_t kRegisterSize64 = 0x40;

struct RegisterValue
{
    uint32_t sizeFlags; // one of the kRegisterSize flags
    const char* name;
    uint64_t value;
};

constexpr uint32_t kMaxRegisters = 32;

struct RegisterList
{
    uint32_t count;
    RegisterValue entries[kMaxRegisters];
};

// The crashed thread and its registers (rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8 to r15, rip,
// rflags, cs, fs, gs on x86-64).
struct ExceptionData
{
    uint64_t threadId;
    RegisterList registers;
};

// Value of the named register, 0 when the list has none of that name.
uint64_t FindRegister(const ExceptionData* exception, const char* name);

struct ReportTexts
{
    char errorLine[128];
    char title[128];
    char criticalText[2048];
    char programPath[1024];
    char applicationFolder[1024];
    char applicationName[64];
    char timeText[64];
    char errorsFolder[1024];
};
static_assert(sizeof(ReportTexts) == 5504, "the report text area holds 5504 characters");

struct ReportContext
{
    int32_t reserved0;
    const char* name; // source file of an assertion, the exception's report name
    int32_t kind;
    int32_t line; // -1 for exceptions
    int32_t code;
    int32_t reserved1;
    int32_t exitCode;
    const char* text;         // the assertion's expression, the exception's detail text
    ExceptionData* exception; // null for assertions
    ReportTexts texts;
};

} // namespace Kestrave::Debug
