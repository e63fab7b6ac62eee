// Shared support of the fuzz harnesses: the entry points every harness has, a check that ends the
// run the way the fuzzer notices, the input as text, and a scratch folder for harnesses whose
// parser reads a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
// The harness's entry point: one input, always answering 0.
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Defined once in FuzzSupport.cpp: installs the aborting assertion handler.
int LLVMFuzzerInitialize(int* argc, char*** argv);
}

namespace FuzzSupport {

// Aborts with the message and the place when the condition does not hold: a finding.
#define FUZZ_CHECK(condition)                                                                      \
    ((condition) ? (void)0 : ::FuzzSupport::Fail(#condition, __FILE__, __LINE__))
[[noreturn]] void Fail(const char* condition, const char* file, int line);

// The input as a string of its bytes (NULs included; c_str() ends at the first one).
inline std::string Text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A private folder below $TMPDIR (or /tmp), made on first use and removed with its files at exit.
const std::string& ScratchFolder();
// Writes the bytes to the file of that name in the scratch folder, replacing it; answers its
// path. A write that fails aborts: the harness would test nothing.
std::string WriteScratchFile(const std::string& name, const std::string& bytes);

} // namespace FuzzSupport
