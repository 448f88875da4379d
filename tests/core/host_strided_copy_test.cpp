// Copies of strided sources into new storage: every layout (contiguous, strided, backwards,
// repeated, unaligned, merged, rows crossing the written pieces and the stop checks, more
// axes than are held in place, one element, none) gives the elements of a plain walk over
// the addresses, bit for bit, into a freed block taken for overwrite as into a vector grown
// piece by piece; the axes that continue each other merge; and a copy sees a stop request
// within one checked block.

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "support/interrupt.hpp"
#include "tensor_ir/host_storage/block_cache.hpp"
#include "tensor_ir/host_storage/strided_copy.hpp"

namespace morvex {
namespace host_strided_copy_test_local {

using interrupt::kCheckedItems;

struct Layout {
  std::string name;
  Shape extents;
  std::vector<std::ptrdiff_t> steps;  // bytes
};

std::vector<Layout> layouts() {
  const auto n = static_cast<std::ptrdiff_t>(kCheckedItems);
  return {
      {"contiguous, two checked blocks and more", {2 * kCheckedItems + 5}, {8}},
      {"rows longer than a checked block, with gaps", {3, kCheckedItems + 37}, {(n + 40) * 8, 8}},
      {"backwards", {kCheckedItems + 3}, {-8}},
      {"every other element, outer axis backwards", {5, 7, 2049}, {-7 * 2049 * 16, 2049 * 16, 16}},
      {"a row repeated", {4, 1000}, {0, 8}},
      {"each element repeated", {1000, 3}, {8, 0}},
      {"unaligned steps", {3000}, {12}},
      {"unaligned steps backwards in rows", {50, 70}, {1000, -12}},
      {"axes that merge into one run", {2, 3, 4}, {96, 32, 8}},
      {"unit axes among merging ones", {1, 5, 1, 6}, {999, 48, 7, 8}},
      {"many short rows", {kCheckedItems / 2 + 3, 3}, {32, 8}},
      // One axis past the in-place slots, and two: the position of a walk over nine axes
      // still fits them, that over ten does not.
      {"nine axes, a transposed layout, none merging",
       {2, 3, 2, 3, 2, 3, 2, 3, 2},
       {8, 16, 48, 96, 288, 576, 1728, 3456, 10368}},
      {"nine axes, stepped and backwards by turns, none merging",
       {3, 2, 3, 2, 3, 2, 3, 2, 5},
       {24216, -12100, 4008, -2000, 648, -320, 104, -48, 8}},
      {"more axes than are kept in place, none merging",
       {2, 3, 2, 3, 2, 3, 2, 3, 2, 5},
       {-72700, 24216, -12100, 4008, -2000, 648, -320, 104, -48, 8}},
      {"one element", {}, {}},
      {"no element", {3, 0, 2}, {48, 16, 8}},
  };
}

// Bytes enough for every layout, at any of the element types below, with every bit pattern
// among them (NaN payloads, signed zeros, signalling float32 NaNs).
struct Arena {
  std::vector<std::byte> bytes;
  explicit Arena(std::size_t size) : bytes(size) {
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (std::byte& b : bytes) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<std::byte>(state >> 56);
    }
  }
};

// The source of `layout` placed inside the arena so that every element lies in it.
StridedSource placed(const Arena& arena, const Layout& layout) {
  std::ptrdiff_t lowest = 0, highest = 0;
  for (std::size_t axis = 0; axis < layout.extents.size(); ++axis) {
    if (layout.extents[axis] == 0) continue;
    const std::ptrdiff_t reach = static_cast<std::ptrdiff_t>(layout.extents[axis] - 1) * layout.steps[axis];
    (reach < 0 ? lowest : highest) += reach;
  }
  EXPECT_LE(static_cast<std::size_t>(highest - lowest + 8), arena.bytes.size()) << layout.name;
  return {arena.bytes.data() - lowest, layout.extents, layout.steps};
}

template <class In>
In load(const std::byte* at) {
  In value;
  std::memcpy(&value, at, sizeof(In));
  return value;
}

// The elements read one by one at their addresses, in row-major order.
template <class In, class Out, class Convert>
std::vector<Out> walked(const StridedSource& source, Convert convert) {
  std::size_t count = 1;
  for (const std::size_t extent : source.extents) count *= extent;
  std::vector<Out> out;
  for (std::size_t flat = 0; flat < count; ++flat) {
    std::ptrdiff_t offset = 0;
    std::size_t rest = flat;
    for (std::size_t axis = source.extents.size(); axis-- > 0;) {
      offset += static_cast<std::ptrdiff_t>(rest % source.extents[axis]) * source.steps[axis];
      rest /= source.extents[axis];
    }
    out.push_back(convert(load<In>(source.first + offset)));
  }
  return out;
}

template <class T>
constexpr TensorDType dtype_of_element() {
  if constexpr (std::is_same_v<T, double>) return TensorDType::F64;
  if constexpr (std::is_same_v<T, float>) return TensorDType::F32;
  return TensorDType::Bool;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The copy of every layout against the walk, once into a vector grown piece by piece (the
// cache emptied first) and once into a freed block of the result's size.
template <class In, class Out, class Convert>
void expect_copies_match_the_walk(const char* kind, Convert convert) {
  const Arena arena(std::size_t{6} << 20);
  for (const Layout& layout : layouts()) {
    const StridedSource source = placed(arena, layout);
    const std::vector<Out> want = walked<In, Out>(source, convert);
    host_blocks::release();
    EXPECT_TRUE(same_bits(copy_strided<In, Out>(source, dtype_of_element<Out>(), convert), want))
        << kind << ", grown: " << layout.name;
    if (want.size() * sizeof(Out) >= host_blocks::kMinReusedBytes) {
      std::vector<Out> freed(want.size());
      const Out* block = freed.data();
      host_blocks::give(freed);
      const std::vector<Out> copied = copy_strided<In, Out>(source, dtype_of_element<Out>(), convert);
      EXPECT_EQ(copied.data(), block) << kind << ": " << layout.name;
      EXPECT_TRUE(same_bits(copied, want)) << kind << ", into a freed block: " << layout.name;
    }
  }
  host_blocks::release();
}

TEST(StridedCopy, EveryLayoutGivesTheElementsOfAPlainWalk) {
  expect_copies_match_the_walk<double, double>("float64 as stored", std::identity{});
  expect_copies_match_the_walk<float, float>("float32 as stored", std::identity{});
  expect_copies_match_the_walk<std::int16_t, double>("int16 to float64",
                                                     [](std::int16_t x) { return static_cast<double>(x); });
  expect_copies_match_the_walk<std::uint8_t, std::uint8_t>(
      "bytes to bools", [](std::uint8_t x) -> std::uint8_t { return x != 0 ? 1 : 0; });
}

TEST(StridedCopy, AxesThatContinueEachOtherMerge) {
  const std::byte* first = nullptr;
  struct Case {
    Shape extents;
    std::vector<std::ptrdiff_t> steps;
    Shape merged_extents;
    std::vector<std::ptrdiff_t> merged_steps;
  };
  const Case cases[] = {
      {{2, 3, 4}, {96, 32, 8}, {24}, {8}},
      {{3, 4}, {-32, -8}, {12}, {-8}},
      {{2, 3, 4}, {192, 64, 8}, {6, 4}, {64, 8}},  // the inner rows have gaps
      {{2, 3, 4}, {96, 64, 8}, {2, 3, 4}, {96, 64, 8}},
      {{1, 5, 1, 6}, {999, 48, 7, 8}, {30}, {8}},
      {{4, 5}, {0, 0}, {20}, {0}},
      {{4, 5}, {40, -8}, {4, 5}, {40, -8}},
      {{}, {}, {1}, {0}},
      {{1, 1}, {8, 8}, {1}, {0}},
      {{2, 3, 2, 3, 2, 3, 2, 3, 2},
       {8, 16, 48, 96, 288, 576, 1728, 3456, 10368},
       {2, 3, 2, 3, 2, 3, 2, 3, 2},
       {8, 16, 48, 96, 288, 576, 1728, 3456, 10368}},
      {{2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8}, {1024}, {8}},
      {{2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {8192, 4096, 1024, 512, 256, 128, 64, 32, 16, 8}, {4, 256}, {4096, 8}},
  };
  for (const Case& c : cases) {
    const MergedAxes merged({first, c.extents, c.steps});
    const std::span<const std::size_t> extents = merged.extents.values().first(merged.rank);
    const std::span<const std::ptrdiff_t> steps = merged.steps.values().first(merged.rank);
    EXPECT_EQ(Shape(extents.begin(), extents.end()), c.merged_extents);
    EXPECT_EQ(std::vector(steps.begin(), steps.end()), c.merged_steps);
  }
}

TEST(StridedCopy, AppendedRunsLandInOrder) {
  // Runs of every length around the pieces' and the checks' sizes, one after the other.
  const std::size_t lengths[] = {1, kGrowthBlock - 1, kGrowthBlock + 1, kCheckedItems, 3, kCheckedItems + 7};
  std::size_t count = 0;
  for (const std::size_t length : lengths) count += length;
  for (const bool reused : {false, true}) {
    host_blocks::release();
    if (reused) {
      std::vector<double> freed(count);
      host_blocks::give(freed);
    }
    FrontToBack<double> out(count, TensorDType::F64);
    std::size_t next = 0;
    for (const std::size_t length : lengths) {
      out.append(length, [&](double* piece, std::size_t at, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i) piece[i] = static_cast<double>(next + at + i);
      });
      next += length;
    }
    const std::vector<double> values = std::move(out).finish();
    ASSERT_EQ(values.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(values[i], static_cast<double>(i)) << i;
  }
  host_blocks::release();
}

TEST(StridedCopy, ARequestIsSeenWithinOneCheckedBlock) {
  const std::size_t count = 4 * kCheckedItems;
  const std::vector<double> source(count, 0.5);
  const std::size_t extents[] = {count / 2};
  const std::ptrdiff_t steps[] = {16};
  const StridedSource strided{reinterpret_cast<const std::byte*>(source.data()), extents, steps};
  for (const bool reused : {false, true}) {
    host_blocks::release();
    if (reused) {
      std::vector<double> freed(count / 2);
      host_blocks::give(freed);
    }
    const interrupt::ArmedCall call;
    std::size_t done = 0, at_request = 0;
    const auto counting = [&](double x) {
      if (++done == kCheckedItems / 2 + 1) {
        at_request = done;
        interrupt::request();
      }
      return x;
    };
    EXPECT_THROW((void)copy_strided<double>(strided, TensorDType::F64, counting), interrupt::Interrupted);
    EXPECT_LE(done - at_request, kCheckedItems) << (reused ? "into a freed block" : "grown");
  }
  host_blocks::release();
}

}  // namespace host_strided_copy_test_local
}  // namespace morvex
