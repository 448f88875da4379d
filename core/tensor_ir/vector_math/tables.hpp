// The tables of the C library's table-driven exp and log, entry for entry: the kernels
// must read the very numbers the library reads to give its bits.
#pragma once

#include <cstdint>

namespace morvex::vector_math::tables {

// 2^(i/128) = scale * (1 + tail): {bits of tail, bits of scale - (i << 45)}.
inline constexpr int kExpBits = 7;
extern const std::uint64_t kExp[2 << kExpBits];

// log: the subinterval i of [0x1.6p-1, 0x1.6p0) has a centre c near which
// {1/c, log(c)} are rounded, and {c, c - (double)c} for the build without fused
// multiply-add, which forms z/c - 1 as (z - c) * (1/c).
inline constexpr int kLogBits = 7;
extern const double kLog[2 << kLogBits];
extern const double kLogCentre[2 << kLogBits];

}  // namespace morvex::vector_math::tables
