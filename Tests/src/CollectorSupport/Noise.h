// Test helper: incompressible file contents, and log-like lines that compress well but not to
// nothing; the same for the same size and seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace TestCollector {

// `size` bytes of a fixed pseudo-random sequence chosen by the seed.
std::string Noise(size_t size, uint64_t seed);

// `size` bytes of numbered log lines that differ with the seed.
std::string LogLines(size_t size, unsigned seed);

} // namespace TestCollector
