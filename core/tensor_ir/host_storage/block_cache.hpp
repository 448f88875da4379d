// A bounded cache of large freed float64 blocks, for reuse by new host values.
//
// A host value of millions of elements is served by the system as a fresh mapping, whose
// pages are faulted in and zeroed by the kernel as they are first written, and returned to
// the system when the value is freed. A program called again and again on the same shapes
// (a per-example gradient, a training step) would pay those faults on every call; they
// cost several times the arithmetic that fills the block. The last holder of a large
// float64 storage hands its block here instead, and the next value of a similar size takes
// it back with its pages already mapped.
//
// A block taken for a new value is an empty vector with room for the requested count, so
// whatever it held before can never be read again; only a result that writes every one of
// its elements before anything reads them (the matrix product) takes a block with its old
// contents, to skip a zeroing pass over it. The cache holds
// at most `limit_bytes()` (older blocks leave first), never a block more than twice as
// large as a request, and gives everything back to the system when an allocation fails
// or `release()` is called. All functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace morvex::host_blocks {

// Blocks below this size are left to the C library, which keeps and reuses freed blocks
// of up to 32 MiB in its own heap; from this size on every block is a mapping of its own
// that goes back to the system when freed.
inline constexpr std::size_t kMinCachedBytes = std::size_t{32} << 20;

// The most bytes the cache holds: 256 MiB, or a sixteenth of physical memory if smaller.
std::size_t limit_bytes();

// An empty vector whose capacity is between `count` and twice `count` elements, from the
// cache; an empty vector without storage when none fits (or `count` is below the size the
// cache keeps).
std::vector<double> take(std::size_t count);

// A vector of exactly `count` elements with unspecified values, from the cache, for a
// caller that writes every element before any is read; an empty vector without storage
// when none fits.
std::vector<double> take_for_overwrite(std::size_t count);

// Keeps the block of `values` for reuse when it is large enough and fits the bound, else
// frees it; `values` is left empty without storage.
void give(std::vector<double>& values) noexcept;

// Frees every cached block; the bytes given back.
std::size_t release() noexcept;

// The bytes cached now.
std::size_t cached_bytes() noexcept;

}  // namespace morvex::host_blocks
