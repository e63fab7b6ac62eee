// Test helper: incompressible file contents, the same for the same size and seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace TestCollector {

// `size` bytes of a fixed pseudo-random sequence chosen by the seed.
std::string Noise(size_t size, uint64_t seed);

} // namespace TestCollector
