// The in-order sum of every element, in each of its forms (a span, a host value's whole
// sum over every storage kind, the eager lanes' sum, rows side by side), against the
// tests' scalar model added one element at a time from -0.0.
#include "tensor_ir/host_storage/in_order_sum.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host_test_values.hpp"
#include "scalar_reference.hpp"
#include "support/format.hpp"
#include "tensor_ir/eager/lanes.hpp"

namespace morvex {
namespace in_order_sum_test_local {

using test::same_bits;

// The scalar model's sum: -0.0, then each element read as float64 and added with its
// NaN rule, in order.
template <class T>
double model_sum(const std::vector<T>& values) {
  double total = -0.0;
  for (const T x : values) total = ref::add(total, ref::read(x));
  return total;
}

double nan_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

struct SumCase {
  std::string label;
  std::vector<double> values;
};

// Values whose sum shows the order of the additions, the sign of zero, which NaN wins and
// where a NaN stands against the sums' blocks (1024 elements, and the stop checks' 65536).
std::vector<SumCase> sum_cases() {
  const double inf = std::numeric_limits<double>::infinity();
  const double quiet_a = nan_bits(0x7ff8'0000'0000'0a11);
  const double quiet_b = nan_bits(0xfff8'0000'0000'0b22);
  const double signalling = nan_bits(0x7ff0'0000'0000'0c33);
  std::mt19937_64 random(83);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const auto spread = [&](std::size_t n) {
    std::vector<double> out(n);
    // Magnitudes apart by up to 2^60, so that another order rounds otherwise.
    for (double& x : out) x = std::ldexp(unit(random), static_cast<int>(random() % 61) - 30);
    return out;
  };
  const auto with = [&](std::vector<double> values, std::initializer_list<std::pair<std::size_t, double>> at) {
    for (const auto& [position, value] : at) values[position] = value;
    return values;
  };
  std::vector<SumCase> cases = {
      {"nothing", {}},
      {"negative zeros", {-0.0, -0.0, -0.0}},
      {"zeros of both signs", {-0.0, 0.0, -0.0}},
      {"order shows", {1e16, 1.0, 1.0, -1e16, 0.5, 1e-3, -0.5}},
      {"infinities of both signs", {1.0, inf, 2.0, -inf, 3.0}},
      {"an overflow", {1e308, 1e308, -inf}},
      {"two NaN payloads, the left one wins", {1.0, quiet_b, 2.0, quiet_a}},
      {"a signalling NaN first, quieted", {signalling, quiet_a, 1.0}},
      {"a NaN last", with(spread(3000), {{2999, quiet_b}})},
  };
  for (const std::size_t at : {std::size_t{0}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025}}) {
    cases.push_back({format("a NaN at {} of 3000", at), with(spread(3000), {{at, quiet_a}, {2500, quiet_b}})});
  }
  cases.push_back({"plain values over three blocks", spread(3000)});
  cases.push_back({"plain values beyond a stop check's block", spread(70000)});
  cases.push_back({"a NaN after a stop check's block", with(spread(70000), {{66000, quiet_b}, {69000, quiet_a}})});
  cases.push_back({"a NaN before a stop check's block", with(spread(70000), {{65000, quiet_a}, {66000, quiet_b}})});
  return cases;
}

// Every form of the sum gives the model's bits for values of each dtype.
TEST(InOrderSum, EveryFormGivesTheBitsOfTheScalarModel) {
  for (const SumCase& c : sum_cases()) {
    SCOPED_TRACE(c.label);
    const std::vector<double>& f64 = c.values;
    std::vector<float> f32;
    std::vector<std::uint8_t> bools;
    for (const double x : f64) {
      f32.push_back(ref::to_f32(x));
      bools.push_back(ref::to_bool(x) ? 1 : 0);
    }
    const double want64 = model_sum(f64), want32 = model_sum(f32), want_bool = model_sum(bools);

    EXPECT_TRUE(same_bits(sum_in_order(std::span<const double>(f64)), want64));
    EXPECT_TRUE(same_bits(sum_in_order(std::span<const float>(f32)), want32));
    EXPECT_TRUE(same_bits(sum_in_order(std::span<const std::uint8_t>(bools)), want_bool));
    // Tensors hold at least one element.
    if (f64.empty()) continue;

    const DynamicTensor t64 = test::f64({f64.size()}, f64);
    const DynamicTensor t32 = test::f32({f32.size()}, f32);
    const DynamicTensor tbool = test::bools({bools.size()}, bools);
    const auto whole = [](const DynamicTensor& t) {
      const Result<DynamicTensor> sum = t.sum_all();
      EXPECT_TRUE(sum.has_value()) << sum.error();
      return sum ? sum->storage.at(0) : 0.0;
    };
    EXPECT_TRUE(same_bits(whole(t64), want64)) << "float64 value";
    EXPECT_TRUE(same_bits(whole(t32), want32)) << "float32 value";
    EXPECT_TRUE(same_bits(whole(tbool), want_bool)) << "bool value";

    EXPECT_TRUE(same_bits(eager::sum_lanes(eager::lanes_of(t64.storage), f64.size()), want64)) << "float64 lanes";
    EXPECT_TRUE(same_bits(eager::sum_lanes(eager::lanes_of(t32.storage), f32.size()), want32)) << "float32 lanes";
  }
}

// A sum continued from a total carries it on: blocks summed one after another give the
// sum of the whole, also when an earlier block ended NaN.
TEST(InOrderSum, ContinuedSumsGiveTheWholeSum) {
  for (const SumCase& c : sum_cases()) {
    SCOPED_TRACE(c.label);
    const std::span<const double> all(c.values);
    for (const std::size_t cut : {std::size_t{1}, std::size_t{1000}, std::size_t{1024}, std::size_t{2000}}) {
      if (cut > all.size()) continue;
      const double first = sum_in_order(all.first(cut));
      EXPECT_TRUE(same_bits(sum_in_order(all.subspan(cut), first), model_sum(c.values))) << "cut at " << cut;
    }
  }
}

// The sums of a group of rows, added up side by side, give the bits of each row's sum in
// element order, for every element count and with either instruction set: NaN payloads
// meeting (the left one wins), infinities of both signs, signed zeros, subnormals, and
// magnitudes for which the order of additions shows in the result.
TEST(InOrderSum, RowSumsHaveTheBitsOfASumInOrder) {
  constexpr std::size_t kLanes = 16;
  constexpr std::size_t kGroup = 32;
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<std::vector<double>> special = {
      {nan_bits(0x7ff8000000000a11), 1.0, nan_bits(0xfff8000000000b22), -2.0},
      {1.0, nan_bits(0x7ff0000000000c33), 2.0, nan_bits(0x7ff8000000000d44), nan_bits(0xfff0000000000001)},
      {inf, 1.0, -inf, 2.0},
      {-inf, -inf, 1e308},
      {1e308, 1e308, -inf},
      {-0.0, -0.0, -0.0},
      {-0.0, 0.0, -0.0},
      {-tiny, -tiny, tiny, 3.0 * tiny, -4.0 * tiny},
      {1e16, 1.0, -1e16, 1.0, 0.5, 1e-3, -0.5},
  };
  std::mt19937_64 random(65);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> rows(kGroup * kLanes);
  for (std::size_t j = 0; j < kGroup; ++j) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      // Magnitudes apart by up to 2^40, so that another order rounds otherwise.
      rows[j * kLanes + k] = std::ldexp(unit(random), static_cast<int>(random() % 41) - 20);
    }
    // The special values in turn, from element 0 in the first rows, from element 3 in the
    // next ones and so on; the last three rows hold ordinary values only.
    if (j + 3 < kGroup) {
      const std::vector<double>& values = special[j % special.size()];
      std::copy(values.begin(), values.end(), rows.begin() + j * kLanes + (j / special.size()) * 3);
    }
  }
  for (const simd::Isa isa : {simd::Isa::Portable, simd::best_isa()}) {
    for (std::size_t count = 0; count <= kLanes; ++count) {
      for (const std::size_t steps : {std::size_t{1}, std::size_t{7}, kGroup}) {
        SCOPED_TRACE(format("isa {}, {} elements, {} rows", static_cast<int>(isa), count, steps));
        std::vector<double> totals(steps);
        sum_rows_in_order<kLanes, kGroup>(rows.data(), count, isa, totals);
        for (std::size_t j = 0; j < steps; ++j) {
          const std::vector<double> row(rows.begin() + j * kLanes, rows.begin() + j * kLanes + count);
          const double want = model_sum(row);
          EXPECT_TRUE(same_bits(totals[j], want)) << "row " << j << ": " << totals[j] << " vs " << want;
        }
      }
    }
  }
}

}  // namespace in_order_sum_test_local
}  // namespace morvex
