// The host matrix product: the block product (plain for small blocks, packed and
// register-tiled for larger ones) and the batched `DynamicTensor::matmul`.
//
// The blocked product walks the columns in blocks of nc, the inner index in blocks of
// kc (ascending), and the rows in blocks of mc; every output element therefore still
// receives its products in ascending inner index, with its running sum stored to the
// output between inner blocks, which changes no bit.

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "support/interrupt.hpp"
#include "support/parallel.hpp"
#include "tensor_ir/host_storage/host_checks.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/host_storage/matmul.hpp"
#include "tensor_ir/host_storage/matmul_kernels.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

namespace matmul_detail {

namespace {

// Below this many multiply-adds (measured: the crossover lies near 20 x 20 x 20), or
// when the block is narrower than a register tile, packing costs more than it saves.
constexpr std::size_t kBlockedMinimumWork = 8192;
// The fewest multiply-adds worth handing to another thread (about 100 microseconds of
// work; measured: a 128 x 128 product split eight ways, each thread packing the right
// operand again, was slower than on one thread).
constexpr std::size_t kParallelMultiplyAdds = std::size_t{1} << 20;

// a * b <= limit, without overflow.
bool product_within(std::size_t a, std::size_t b, std::size_t limit) {
  std::size_t product;
  return !__builtin_mul_overflow(a, b, &product) && product <= limit;
}

// a * b, or the largest size where it overflows.
std::size_t saturating_product(std::size_t a, std::size_t b) {
  std::size_t product;
  return __builtin_mul_overflow(a, b, &product) ? static_cast<std::size_t>(-1) : product;
}

std::size_t round_up(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

// Packing space, kept per thread and reused, so that repeated products (a batch, a
// loop) do not allocate and fault in fresh pages each time.
class PackSpace {
 public:
  double* reserve(std::size_t count) {
    if (count > capacity_) {
      const std::size_t bytes = round_up(count * sizeof(double), 64);
      data_.reset(static_cast<double*>(std::aligned_alloc(64, bytes)));
      MORVEX_ASSERT(data_ != nullptr, "out of memory for matrix product packing");
      capacity_ = bytes / sizeof(double);
    }
    return data_.get();
  }

 private:
  struct Free {
    void operator()(double* p) const { std::free(p); }
  };
  std::unique_ptr<double, Free> data_;
  std::size_t capacity_ = 0;
};

thread_local PackSpace pack_space;

// Packs `lanes` rows of A, or columns of B, over kc inner positions into panels of
// `width` lanes, each panel stored position after position (width values each), the
// last one padded with zeros. Lane l at inner position p is src[l * lane_stride +
// p * inner_stride].
template <class T>
void pack_panels(const T* src, std::size_t lanes, std::size_t lane_stride, std::size_t kc,
                 std::size_t inner_stride, std::size_t width, double* dst) {
  for (std::size_t l0 = 0; l0 < lanes; l0 += width) {
    const std::size_t w = std::min(width, lanes - l0);
    for (std::size_t p = 0; p < kc; ++p) {
      const T* at = src + l0 * lane_stride + p * inner_stride;
      for (std::size_t l = 0; l < w; ++l) dst[l] = static_cast<double>(at[l * lane_stride]);
      for (std::size_t l = w; l < width; ++l) dst[l] = 0.0;
      dst += width;
    }
  }
}

template <class T>
void blocked(const Kernels& kn, const T* a, const T* b, double* out, MatmulDims d, bool from_zero) {
  const std::size_t nc_max = std::min(kn.nc, round_up(d.n, kn.nr));
  const std::size_t mc_max = std::min(kn.mc, round_up(d.m, kn.mr));
  const std::size_t kc_max = std::min(kn.kc, d.k);
  double* bp = pack_space.reserve(kc_max * (nc_max + mc_max));
  double* ap = bp + kc_max * nc_max;
  for (std::size_t jc = 0; jc < d.n; jc += kn.nc) {
    const std::size_t nc = std::min(kn.nc, d.n - jc);
    for (std::size_t pc = 0; pc < d.k; pc += kn.kc) {
      const std::size_t kc = std::min(kn.kc, d.k - pc);
      pack_panels(b + pc * d.n + jc, nc, 1, kc, d.n, kn.nr, bp);
      for (std::size_t ic = 0; ic < d.m; ic += kn.mc) {
        const std::size_t mc = std::min(kn.mc, d.m - ic);
        pack_panels(a + ic * d.k + pc, mc, d.k, kc, 1, kn.mr, ap);
        interrupt::check();
        // The first inner block of every output tile starts its sums when overwriting.
        kn.macro(mc, nc, kc, ap, bp, out + ic * d.n + jc, d.n, from_zero && pc == 0);
      }
    }
  }
}

void plain(const Kernels& kn, const double* a, const double* b, double* out, MatmulDims d, bool from_zero) {
  kn.plain_f64(a, b, out, d.m, d.k, d.n, from_zero);
}
void plain(const Kernels& kn, const float* a, const float* b, double* out, MatmulDims d, bool from_zero) {
  kn.plain_f32(a, b, out, d.m, d.k, d.n, from_zero);
}

template <class T>
void product(Isa isa, Path path, std::span<const T> a, std::span<const T> b,
             std::span<double> out, MatmulDims d, BlockOutput mode) {
  MORVEX_ASSERT(product_within(d.m, d.k, a.size()) && product_within(d.k, d.n, b.size()) &&
                    product_within(d.m, d.n, out.size()),
                "matrix product block is larger than its data");
  const bool from_zero = mode == BlockOutput::Overwrite;
  if (d.m == 0 || d.n == 0) return;
  if (d.k == 0) {
    // Empty sums: an overwritten output is +0.0, an added-onto one keeps its bits.
    if (from_zero) std::fill_n(out.data(), d.m * d.n, 0.0);
    return;
  }
  const Kernels& kn = kernels(isa);
  if (path == Path::Auto) {
    const bool large = d.m >= kn.mr && d.n >= kn.nr &&
                       !product_within(d.m * d.n, d.k, kBlockedMinimumWork - 1);
    path = large ? Path::Blocked : Path::Plain;
  }
  // Output rows are spread over threads in whole register tiles: every output element is
  // computed by one thread with its products in ascending inner index, so any split gives
  // the same bits.
  const std::size_t tiles = (d.m + kn.mr - 1) / kn.mr;
  const std::size_t tile_work = saturating_product(kn.mr * d.k, d.n);
  const std::size_t grain = parallel::items_per_range(tile_work, kParallelMultiplyAdds);
  parallel::for_ranges(tiles, grain, [&](std::size_t first, std::size_t last) {
    const std::size_t row = first * kn.mr;
    const MatmulDims part{std::min(d.m, last * kn.mr) - row, d.k, d.n};
    if (path == Path::Blocked) {
      blocked(kn, a.data() + row * d.k, b.data(), out.data() + row * d.n, part, from_zero);
    } else {
      plain(kn, a.data() + row * d.k, b.data(), out.data() + row * d.n, part, from_zero);
    }
  });
}

}  // namespace

void block_product(Isa isa, Path path, std::span<const double> a, std::span<const double> b,
                   std::span<double> out, MatmulDims dims, BlockOutput mode) {
  product(isa, path, a, b, out, dims, mode);
}

void block_product(Isa isa, Path path, std::span<const float> a, std::span<const float> b,
                   std::span<double> out, MatmulDims dims, BlockOutput mode) {
  product(isa, path, a, b, out, dims, mode);
}

}  // namespace matmul_detail

void matmul_host_float_block(std::span<const double> a, std::span<const double> b,
                             std::span<double> out, MatmulDims dims, BlockOutput mode) {
  matmul_detail::block_product(matmul_detail::best_isa(), matmul_detail::Path::Auto, a, b, out,
                               dims, mode);
}

void matmul_host_float_block(std::span<const float> a, std::span<const float> b,
                             std::span<double> out, MatmulDims dims, BlockOutput mode) {
  matmul_detail::block_product(matmul_detail::best_isa(), matmul_detail::Path::Auto, a, b, out,
                               dims, mode);
}

namespace {

// The fewest multiply-adds of whole batch members worth handing to another thread, as
// for the rows of one product.
constexpr std::size_t kParallelMemberWork = std::size_t{1} << 20;

// Block numbers of one operand's batch entries: for each output batch index, the sum
// over the operand's batch axes (right-aligned, extent other than 1) of the index times
// the operand's batch stride.
std::vector<std::size_t> batch_blocks(std::span<const std::size_t> out_batch,
                                      std::span<const std::size_t> batch, std::size_t count) {
  std::vector<std::size_t> blocks;
  blocks.reserve(count);
  OdometerWalk<1>(out_batch, {batch}).run(count, [&](const auto& at) { blocks.push_back(at[0]); });
  return blocks;
}

}  // namespace

Result<DynamicTensor> DynamicTensor::matmul(const DynamicTensor& rhs) const {
  Shape out_shape = MORVEX_TRY(matmul_shape(shape, rhs.shape));
  const std::size_t m = shape[shape.size() - 2];
  const std::size_t k = shape[shape.size() - 1];
  const std::size_t n = rhs.shape[rhs.shape.size() - 1];
  const auto out_batch = std::span(out_shape).first(out_shape.size() - 2);
  const std::size_t batch = MORVEX_TRY(element_count(out_batch));
  const std::size_t total = MORVEX_TRY(storage_count(out_shape));
  host_detail::assert_consistent(*this);
  host_detail::assert_consistent(rhs);

  const auto lhs_blocks = batch_blocks(out_batch, std::span(shape).first(shape.size() - 2), batch);
  const auto rhs_blocks =
      batch_blocks(out_batch, std::span(rhs.shape).first(rhs.shape.size() - 2), batch);
  // Every element is written by exactly one block product below, which overwrites.
  std::vector<double> values = values_for_overwrite(total, TensorDType::F64);
  const MatmulDims dims{m, k, n};
  // A stack of left matrices in storage order times one shared right matrix is a single
  // product of all the stacked rows: every output element still receives its products in
  // ascending inner index, so no bit changes, and a stack of short matrices (the batched
  // programs of vmap) runs through the blocked product instead of one small call each.
  bool stacked_rows = batch > 1;
  for (std::size_t t = 0; t < batch && stacked_rows; ++t) {
    stacked_rows = lhs_blocks[t] == t && rhs_blocks[t] == 0;
  }
  auto run = [&](auto a, auto b) {
    if (stacked_rows) {
      matmul_host_float_block(a.first(batch * m * k), b.first(k * n), std::span(values),
                              {batch * m, k, n}, BlockOutput::Overwrite);
      return;
    }
    const auto members = [&](std::size_t first, std::size_t last) {
      for (std::size_t t = first; t < last; ++t) {
        matmul_host_float_block(a.subspan(lhs_blocks[t] * m * k, m * k),
                                b.subspan(rhs_blocks[t] * k * n, k * n),
                                std::span(values).subspan(t * m * n, m * n), dims, BlockOutput::Overwrite);
      }
    };
    // Members are independent products. Fewer members than threads, each large, are
    // better served one after the other with their rows split.
    const std::size_t member_work = std::max<std::size_t>(m * k * n, 1);
    if (batch < parallel::thread_count() && member_work >= kParallelMemberWork) {
      members(0, batch);
    } else {
      parallel::for_ranges(batch, parallel::items_per_range(member_work, kParallelMemberWork), members);
    }
  };
  const auto* lhs_f32 = storage.f32();
  const auto* rhs_f32 = rhs.storage.f32();
  if (lhs_f32 != nullptr && rhs_f32 != nullptr) {
    run(std::span<const float>(*lhs_f32), std::span<const float>(*rhs_f32));
  } else {
    // Every other pairing (float64, mixed precision, bool) multiplies the operands'
    // float64 readings, which widening gives exactly; float64 storage is lent as is.
    const MaybeOwned<double> a = storage.to_f64();
    const MaybeOwned<double> b = rhs.storage.to_f64();
    run(a.span(), b.span());
  }
  return make(std::move(out_shape), std::move(values));
}

}  // namespace morvex
