// quaver: the crash library's debugging-help layer.
//
// Walks the stacks of the process's threads, lists the loaded images with their identifiers,
// versions and uuids, resolves addresses to demangled symbols, formats stack, module and register
// lines for crash reports, answers whether a debugger is attached, and names threads and
// processes. Line output goes through a caller's line callback, so that the same code writes to a
// report buffer, a file or the system log.
//
// These functions run inside crash handling: every query ends quietly (unreadable frames end a
// walk, unknown addresses leave records zeroed, a failing format counts 0 characters), nothing is
// reported as an error, and nothing uses the heap except demangling.
#pragma once

#include <signal.h>

#include <cstdint>

namespace quaver {

struct dbghelp_stack_frame
{
    uint64_t pc;           // instruction address of the frame
    uint64_t framePointer; // saved frame pointer of the frame (the link to the next one)
    uint64_t returnSlot;   // address of the stack word that holds the return address
    uint32_t depth;        // position in the walk (0 = the first frame kept after skipping)
    // Nonzero when pc is a return address: the frame stands at the call just before it, which may
    // be the last instruction of its function (a call that never returns), so the frame's
    // function is the one holding pc - 1. Zero for the innermost frame and for a frame a signal
    // interrupted, whose pc is the instruction it stands at.
    uint32_t returnAddress;
};

struct dbghelp_module
{
    uint64_t loadAddress; // the image's ELF header
    uint64_t textSize;    // up to the end of the image's last executable segment
    char version[32];
    char identifier[64];
    char path[256];       // the real path of the image
    uint8_t uuid[16];     // the first 16 bytes of the image's build id; zeros when it has none
    uint8_t buildId[64];  // the whole build id, in the order the image stores it
    uint32_t buildIdSize; // its bytes; 0 when the image has none
};

struct dbghelp_symbol
{
    char name[512];  // demangled
    uint64_t offset; // address minus the symbol's start
    char moduleIdentifier[64];
    uint32_t moduleIndex; // the image's index in the loader's list
    char file[256];       // never filled here; printed when a caller fills it
    uint32_t line;
};

// Receives one piece of text of a line-oriented output.
typedef void (*dbghelp_line_callback)(void* context, const char* text);
// Receives one module record of dbghelp_enum_modules.
typedef void (*dbghelp_module_callback)(void* context, const dbghelp_module* module);
// A loaded platform bundle. There are none on this platform: every query answers null.
typedef const void* dbghelp_bundle;

// Process and thread queries.
[[noreturn]] void TerminateProcess(int32_t code);
bool IsDebuggerPresent();
bool dbghelp_is_debugger_connected();
uint32_t GetCurrentThreadId();
void dbghelp_get_thread_stackinfo(uint32_t thread, uint64_t* size, uint64_t* base, uint64_t* sp);
void dbghelp_set_thread_name(const char* name);
void dbghelp_get_thread_name(uint32_t thread, char* buffer, uint32_t size);
void dbghelp_get_pid_name(int32_t pid, char* buffer, uint32_t size);

// Stacks.
bool dbghelp_get_current_stack_frame(uint32_t thread, dbghelp_stack_frame* frame);
bool dbhhelp_get_next_stack_frame(const dbghelp_stack_frame* frame, dbghelp_stack_frame* next);
uint32_t dbghelp_trace_stack_with_start_frame(const dbghelp_stack_frame* start,
                                              dbghelp_stack_frame* frames, uint32_t capacity);
uint32_t dbghelp_trace_stack(uint32_t thread, uint32_t skip, dbghelp_stack_frame* frames,
                             uint32_t capacity);
void dbghelp_get_stack_signature(uint32_t thread, uint8_t digest[16]);
uint32_t dbghelp_find_thread_with_symbol(const char* name);

// Modules and symbols.
void dbghelp_enum_modules(dbghelp_module_callback callback, void* context, const uint32_t* indices,
                          uint32_t count);
dbghelp_bundle dbghelp_get_image_bundle(const char* path);
void dbghelp_get_image_identifier(dbghelp_bundle bundle, const char* path, char* buffer,
                                  uint32_t size);
void dbghelp_get_image_version(dbghelp_bundle bundle, const char* path, char* buffer,
                               uint32_t size);
void dbghelp_get_symbol(uint64_t address, dbghelp_symbol* symbol);
// The address whose function a frame stands in: pc, or pc - 1 for a return address.
uint64_t dbghelp_frame_lookup_address(const dbghelp_stack_frame* frame);
// The symbol of a frame: looked up at its lookup address; the offset is that of pc itself.
void dbghelp_get_frame_symbol(const dbghelp_stack_frame* frame, dbghelp_symbol* symbol);
uint64_t dbghelp_get_module_relative_address(uint64_t address);
bool dbghelp_demangle(const char* name, char* buffer, uint32_t size);
void* dbghelp_find_symbol_address(const char* imagePath, const char* name);

// Formatting and logging.
void dbghelp_format_symbol(char* buffer, uint64_t size, uint64_t address, uint32_t depth,
                           const dbghelp_symbol* symbol);
void dbghelp_format_module(char* buffer, uint64_t size, const dbghelp_module* module);
void dbghelp_log_modules(dbghelp_line_callback callback, void* context);
void dbghelp_log_thread_registers(uint32_t thread, dbghelp_line_callback callback, void* context);
void dbghelp_log_thread_stack_frames(uint32_t thread, const dbghelp_stack_frame* frames,
                                     uint32_t count, dbghelp_line_callback callback, void* context,
                                     uint32_t withModules);
void dbghelp_log_thread_stack_trace(uint32_t thread, dbghelp_line_callback callback, void* context,
                                    uint32_t skip, uint32_t withModules);
void dbghelp_log_all_threads(dbghelp_line_callback callback, void* context, uint32_t exceptThread);

// Signals.
void unix_signal_name(char* buffer, uint32_t size, int32_t signal);
void unix_signal_reason(char* buffer, uint32_t size, const siginfo_t* info);

// The record of system_log_callback: text is appended at `used` while it is below `capacity`.
struct system_log_record
{
    char* buffer;
    int32_t capacity;
    int32_t used;
};

// A line callback whose context is a system_log_record.
void system_log_callback(void* record, const char* text);

// Name tables: the exception type names for types 1 to 10 and the arithmetic exception code names
// for codes 1 to 8; null outside those ranges.
const char* dbghelp_exception_type_name(uint32_t type);
const char* dbghelp_arithmetic_code_name(uint32_t code);

} // namespace quaver
