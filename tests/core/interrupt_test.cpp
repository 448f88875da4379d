// Stop requests: the loop helpers and the odometer walk see a request within one block of
// items whatever the shape of the rows; every long host loop (decompositions, solves,
// samplers, reductions, cumulative sums, zeroed allocations, fills, conversions, structural
// and strided copies) stops for a request made for its call and runs through for work of
// another thread; and a request lives until its call ends.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/interrupt.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/host_storage/strided_copy.hpp"
#include "tensor_ir/linalg/linalg.hpp"
#include "tensor_ir/random/random.hpp"

namespace morvex {
namespace interrupt_test_local {

using interrupt::kCheckedItems;

// ---- the helpers --------------------------------------------------------------------

TEST(StopChecks, RowsAreCoveredInOrderAndARequestIsSeenWithinOneBlock) {
  struct Shape2 {
    std::size_t rows, items;
  };
  const Shape2 shapes[] = {{1, 5}, {3, 2 * kCheckedItems + 7}, {kCheckedItems + 3, 3}, {2, kCheckedItems}, {5, 0}};
  for (const auto [rows, items] : shapes) {
    // Without a request: every item once, row after row, pieces in order.
    std::vector<std::pair<std::size_t, std::size_t>> seen;  // (row, item)
    std::size_t next_row = 0, next_item = 0;
    bool in_order = true;
    interrupt::checked_rows(rows, items, [&](std::size_t row, std::size_t begin, std::size_t end) {
      in_order = in_order && row == next_row && begin == next_item && begin <= end && end <= items;
      next_item = end;
      if (end == items) {
        ++next_row;
        next_item = 0;
      }
    });
    EXPECT_TRUE(in_order) << rows << " x " << items;
    EXPECT_EQ(next_row, rows) << rows << " x " << items;
    // A request made after some work stops the loop before another block has passed.
    if (rows * items < 2 * kCheckedItems) continue;
    const interrupt::ArmedCall call;
    std::size_t done = 0, at_request = 0;
    EXPECT_THROW(interrupt::checked_rows(rows, items,
                                         [&](std::size_t, std::size_t begin, std::size_t end) {
                                           done += end - begin;
                                           if (at_request == 0 && done >= kCheckedItems / 2) {
                                             at_request = done;
                                             interrupt::request();
                                           }
                                         }),
                 interrupt::Interrupted)
        << rows << " x " << items;
    EXPECT_LE(done - at_request, kCheckedItems) << rows << " x " << items;
  }
}

TEST(StopChecks, AWalkSeesARequestWithinOneBlock) {
  // One long row, short rows, and a broadcast operand read by every row.
  const Shape shapes[] = {{2 * kCheckedItems + 5}, {kCheckedItems + 3, 3}, {5, kCheckedItems / 2 + 1}};
  for (const Shape& shape : shapes) {
    const OdometerWalk<1> walk(shape, {std::span<const std::size_t>(shape).last(1)});
    const std::size_t count = shape.size() == 1 ? shape[0] : shape[0] * shape[1];
    const interrupt::ArmedCall call;
    std::size_t done = 0, at_request = 0;
    EXPECT_THROW(walk.run(count,
                          [&](const auto&) {
                            if (++done == kCheckedItems / 2 + 1) {
                              at_request = done;
                              interrupt::request();
                            }
                          }),
                 interrupt::Interrupted)
        << count << " elements in rows of " << shape.back();
    EXPECT_LE(done - at_request, kCheckedItems) << count << " elements in rows of " << shape.back();
  }
}

TEST(StopChecks, ARequestIsTheArmedCallsUntilItEnds) {
  EXPECT_NO_THROW(interrupt::check());
  interrupt::request();  // no call is armed: nothing to stop
  EXPECT_FALSE(interrupt::requested());
  {
    const interrupt::ArmedCall call;
    EXPECT_FALSE(interrupt::requested());
    interrupt::request();
    EXPECT_THROW(interrupt::check(), interrupt::Interrupted);
    EXPECT_TRUE(interrupt::requested());  // seen, and still pending
    bool elsewhere = true;
    std::thread([&] { elsewhere = interrupt::requested(); }).join();
    EXPECT_FALSE(elsewhere);
  }
  EXPECT_FALSE(interrupt::requested());
  // The next call starts without the old request.
  const interrupt::ArmedCall next;
  EXPECT_NO_THROW(interrupt::check());
}

// ---- the long loops -------------------------------------------------------------------

std::vector<double> matrix(std::size_t n, double seed) {
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(seed * static_cast<double>(i + 1));
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] += static_cast<double>(n);
  return a;
}

DynamicTensor tensor(Shape shape, std::vector<double> values) { return *DynamicTensor::make(std::move(shape), std::move(values)); }

// Every other element of a float64 value copied.
std::vector<double> copy_every_other(const DynamicTensor& x) {
  const std::size_t extents[] = {x.storage.size() / 2};
  const std::ptrdiff_t steps[] = {16};
  return copy_strided<double>({reinterpret_cast<const std::byte*>(x.storage.f64()->data()), extents, steps},
                              TensorDType::F64);
}

struct LongLoop {
  std::string name;
  std::function<void()> run;
};

std::vector<LongLoop> long_loops() {
  const std::size_t n = 24;
  const std::vector<double> a = matrix(n, 0.7);
  std::vector<double> symmetric = a;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) symmetric[i * n + j] = a[i * n + j] + a[j * n + i];
  }
  const DynamicTensor square = tensor({n, n}, a);
  const DynamicTensor rhs = tensor({n, 2}, std::vector<double>(2 * n, 1.0));
  const DynamicTensor lower = tensor({2, 2}, {2.0, 0.0, 1.0, 4.0});
  const DynamicTensor lower_rhs = tensor({2, 1}, {2.0, 5.0});
  const DynamicTensor values = tensor({64, 32}, std::vector<double>(64 * 32, 0.5));
  // Copies and conversions check between blocks: these hold two blocks' worth.
  const std::size_t many = 2 * kCheckedItems;
  const DynamicTensor wide = tensor({2, many / 2}, std::vector<double>(many, 0.5));
  const DynamicTensor row = tensor({1, many / 2}, std::vector<double>(many / 2, 0.5));
  const std::vector<std::size_t> picks{1, 0, 1};
  return {
      {"eigh", [=] { (void)linalg::eigh(symmetric, n); }},
      {"eigh_values", [=] { (void)linalg::eigh_values(symmetric, n); }},
      {"svd", [=] { (void)linalg::svd(a, n, n, true); }},
      {"svd_values", [=] { (void)linalg::svd_values(a, n, n); }},
      {"qr", [=] { (void)linalg::qr(a, n, n, true); }},
      {"slogdet", [=] { (void)linalg::slogdet(a, n); }},
      {"solve by elimination", [=] { (void)square.solve_matrix(rhs); }},
      {"solve by substitution", [=] { (void)lower.solve_matrix(lower_rhs); }},
      {"random_uniform", [] { (void)random::uniform({1000}, 3, std::nullopt, 0.0, 1.0); }},
      {"random_normal", [] { (void)random::normal({1000}, 3, 0.0, 1.0); }},
      {"split_key", [] { (void)random::split_key(3, 1000); }},
      {"sum", [=] { (void)values.sum_all(); }},
      {"sum of rows", [=] { (void)values.reduce_axis(1, 1.0); }},
      {"sum of columns", [=] { (void)values.reduce_axis(0, 1.0); }},
      {"cumsum", [=] { (void)eval_detail::cumsum(values, 0, false, TensorDType::F64); }},
      {"reverse cumsum", [=] { (void)eval_detail::cumsum(values, 1, true, TensorDType::F64); }},
      {"max", [=] { (void)eval_detail::extremum_axis(values, 0, TensorExtremum::Max); }},
      {"zeroed values", [=] { (void)allocate_values<double>(many, TensorDType::F64); }},
      {"conversion", [=] { (void)wide.into_dtype(TensorDType::F32); }},
      {"fill", [=] { (void)DynamicTensor::filled({many}, 0.5); }},
      {"broadcast", [=] { (void)eval_detail::broadcast_to(row, {2, many / 2}); }},
      {"pad", [=] { (void)eval_detail::pad_slice(wide, 0, 1, {3, many / 2}); }},
      {"gather", [=] { (void)eval_detail::gather(wide, picks, 0); }},
      {"scatter_add", [=] { (void)eval_detail::scatter_add(wide, wide, {{1, 0}}, 0, TensorDType::F64); }},
      {"transpose", [=] { (void)wide.transpose(std::vector<std::size_t>{1, 0}); }},
      {"slice", [=] { (void)wide.slice_axis(1, 1, many / 2 - 1); }},
      {"concat", [=] { (void)DynamicTensor::concat(std::vector<const DynamicTensor*>{&wide, &wide}, 0); }},
      {"strided copy", [=] { (void)copy_every_other(wide); }},
      {"triangular", [=] { (void)wide.triangular(true); }},
  };
}

TEST(StopChecks, EveryLongLoopStopsForItsCallAndRunsForAnotherThread) {
  for (const LongLoop& loop : long_loops()) {
    const interrupt::ArmedCall call;
    interrupt::request();
    EXPECT_THROW(loop.run(), interrupt::Interrupted) << loop.name;
    // Another thread's run of the same loop does not see the request.
    bool finished = false;
    std::thread([&] {
      try {
        loop.run();
        finished = true;
      } catch (...) {
      }
    }).join();
    EXPECT_TRUE(finished) << loop.name;
  }
  for (const LongLoop& loop : long_loops()) EXPECT_NO_THROW(loop.run()) << loop.name;
}

}  // namespace interrupt_test_local
}  // namespace morvex
