// The host value of a `Linalg` node: one decomposition per matrix of the stack, the
// named result of each appended in stack order.
#include <algorithm>
#include <span>
#include <vector>

#include "support/parallel.hpp"
#include "tensor_ir/linalg/kernels.hpp"
#include "tensor_ir/linalg/linalg.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::linalg {

namespace {

void append(std::vector<double>& out, const std::vector<double>& values) {
  out.insert(out.end(), values.begin(), values.end());
}

// Runs the decomposition `kind` names on one m x n matrix and appends the kept result.
void append_result(LinalgKind kind, std::span<const double> a, std::size_t m, std::size_t n, Isa isa,
                   std::vector<double>& out) {
  switch (kind) {
    case LinalgKind::DetSign: out.push_back(slogdet(a, n, isa).sign); return;
    case LinalgKind::LogAbsDet: out.push_back(slogdet(a, n, isa).log_abs); return;
    case LinalgKind::EighValues: append(out, eigh_values(a, n, isa)); return;
    case LinalgKind::EighVectors: append(out, eigh(a, n, isa).vectors); return;
    case LinalgKind::QrQ: append(out, qr(a, m, n, false, isa).q); return;
    case LinalgKind::QrR: append(out, qr(a, m, n, false, isa).r); return;
    case LinalgKind::QrQComplete: append(out, qr(a, m, n, true, isa).q); return;
    case LinalgKind::SvdU: append(out, svd(a, m, n, false, isa).u); return;
    case LinalgKind::SvdS: append(out, svd_values(a, m, n, isa)); return;
    case LinalgKind::SvdVh: append(out, svd(a, m, n, false, isa).vh); return;
    case LinalgKind::SvdUFull: append(out, svd(a, m, n, true, isa).u); return;
    case LinalgKind::SvdVhFull: append(out, svd(a, m, n, true, isa).vh); return;
  }
}

// Stack members per thread: enough that each thread gets about `kParallelWork` of the
// m x n x max(m, n) operations a decomposition costs (measured: 64 eigendecompositions
// of 16 x 16 matrices run twice as fast split; those of 4 x 4 matrices, about a
// microsecond each, stay together).
constexpr std::size_t kParallelWork = std::size_t{1} << 12;

std::size_t member_grain(std::size_t m, std::size_t n) {
  return parallel::items_per_range(m * n * std::max(m, n), kParallelWork);
}

}  // namespace

Result<DynamicTensor> evaluate(LinalgKind kind, const DynamicTensor& input) {
  return evaluate(kind, input, best_isa());
}

Result<DynamicTensor> evaluate(LinalgKind kind, const DynamicTensor& input, Isa isa) {
  Shape shape = MORVEX_TRY(output_shape(kind, input.shape));
  const std::size_t rank = input.shape.size();
  const std::size_t m = input.shape[rank - 2];
  const std::size_t n = input.shape[rank - 1];
  const std::size_t batch =
      MORVEX_TRY(element_count(std::span<const std::size_t>(input.shape).first(rank - 2)));
  // Float64 storage is read in place; other storage is widened once for the whole stack.
  const MaybeOwned<double> values = input.data();
  MORVEX_ASSERT(values.size() == batch * m * n, "linalg input storage does not match its shape");
  const std::size_t count = MORVEX_TRY(storage_count(shape));
  const auto member = [&](std::size_t i) { return values.span().subspan(i * m * n, m * n); };
  std::vector<double> out;
  const std::size_t grain = member_grain(m, n);
  if (!parallel::would_split(batch, grain)) {
    out.reserve(count);
    for (std::size_t i = 0; i < batch; ++i) append_result(kind, member(i), m, n, isa, out);
    return DynamicTensor::make(std::move(shape), std::move(out));
  }
  // Members are decomposed independently, each by one thread, into its own place.
  const std::size_t per_member = count / batch;
  out.resize(count);
  parallel::for_ranges(batch, grain, [&](std::size_t first, std::size_t last) {
    std::vector<double> result;
    for (std::size_t i = first; i < last; ++i) {
      result.clear();
      append_result(kind, member(i), m, n, isa, result);
      MORVEX_ASSERT(result.size() == per_member, "linalg result of a stack member has another size");
      std::copy(result.begin(), result.end(), out.begin() + static_cast<std::ptrdiff_t>(i * per_member));
    }
  });
  return DynamicTensor::make(std::move(shape), std::move(out));
}

}  // namespace morvex::linalg
