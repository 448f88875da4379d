// A bounded cache of freed element blocks (float64, float32 and bool bytes), for reuse
// by new host values.
//
// A host value of millions of elements is served by the system as a fresh mapping, whose
// pages are faulted in and zeroed by the kernel as they are first written, and returned to
// the system when the value is freed. A program called again and again on the same shapes
// (a per-example gradient, a training step) would pay those faults on every call; they
// cost several times the arithmetic that fills the block. And every new vector is
// value-initialised: its elements are written with zeros before a kernel writes its
// values over them, a pass that costs a quarter of a simple element-wise operation. The
// last holder of a storage hands its block here instead, and the next value of a similar
// size takes it back with its pages mapped and, for a result that writes every element
// before any is read, without the zeros.
//
// Two pools: large blocks (from `kMinCachedBytes`), which also serve zero-initialised
// values, and one smaller block (from `kMinReusedBytes`, the one freed last), which
// serves only a result written in full (a zeroed small value gains nothing over the C
// library's own heap, and memory held beyond the live values stays at one such block). A block
// taken for a zeroed value is an empty vector with room for the requested count, so
// whatever it held before can never be read again; only a result that writes every one
// of its elements before anything reads them takes a block with its old contents. Each
// pool holds at most its bound (older blocks leave first), never a block more than twice
// as large as a request, and no block longer than `kHoldTime`: a thread of the cache's own,
// which runs only while a block is cached, gives back every block nobody took in that time,
// so the memory of dropped values returns to the system without any further call. (The
// smaller pool's one block alone does not start that thread in a process that runs no
// other: there it waits for the next give, which replaces it.)
// Everything goes back at once when an allocation fails or `release()` is called, and a
// forked child starts with an empty cache. Each pool has its own lock, held only to move
// blocks in and out (blocks are freed after it is let go); all functions are safe to call
// from any thread. The pools, the expiry thread's state, `limit_bytes()` and the fork
// handlers that hold every lock of the cache across `fork` are set up when the library is
// loaded, before any thread of it can exist, so a child forked at any moment finds them
// whole and unlocked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace morvex::host_blocks {

// From this size on every block is a mapping of its own that goes back to the system
// when freed (the GNU C library keeps smaller freed blocks in its heap).
inline constexpr std::size_t kMinCachedBytes = std::size_t{32} << 20;
// Blocks from this size up to `kMinCachedBytes` are kept for results written in full;
// below it the zeros cost less than a visit to the cache.
inline constexpr std::size_t kMinReusedBytes = std::size_t{16} << 10;
// The most such smaller blocks kept at once: the one freed last (at most `kMinCachedBytes`,
// or `limit_bytes()` where that is less). Many results are made without asking the cache
// (a vector grown as it is written, a copy of an operand), and take the block the C library
// has free: the one a give pushed out of this pool. With one block kept that is the value
// freed the call before last, still in the processor's caches; with four, a block freed
// five calls back, so a call that makes and drops a result of a few MiB writes it into
// memory long out of cache (a jitted `x[1:]` of 2^20 float64 elements, with another core
// streaming memory: 0.59 ms against 1.05-1.13 ms with four, each of whose stores missed a
// simulated last-level cache of 32 MiB). The CPU trainer's Adam step, which let go of three
// values of one size and made three again, writes the moments it alone holds in place
// and needs one block per step, like SGD's.
inline constexpr std::size_t kMostSmallerBlocks = 1;

// How long a freed block waits for a new value before it goes back to the system.
inline constexpr std::chrono::milliseconds kHoldTime{1000};

// The most bytes the pool of large blocks holds: 256 MiB, or a sixteenth of physical
// memory if smaller.
std::size_t limit_bytes();

// The element types of host storage; other types are not kept.
template <class T>
concept Element = std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, std::uint8_t>;

// An empty vector whose capacity is between `count` and twice `count` elements, from the
// pool of large blocks; an empty vector without storage when none fits (or `count` is
// below the size that pool keeps).
template <Element T = double>
std::vector<T> take(std::size_t count);

// A vector of exactly `count` elements with unspecified values (a freed value's), from
// either pool, for a caller that writes every element before any is read; an empty
// vector without storage when none fits.
template <Element T = double>
std::vector<T> take_for_overwrite(std::size_t count);

// Keeps the block of `values` for reuse when it is large enough and fits its pool's
// bound, else frees it; `values` is left empty without storage.
template <Element T>
void give(std::vector<T>& values) noexcept;

// Frees every cached block; the bytes given back.
std::size_t release() noexcept;

// The bytes cached now.
std::size_t cached_bytes() noexcept;

}  // namespace morvex::host_blocks
