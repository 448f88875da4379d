#include "cuda/text/preamble.hpp"

#include "cuda/text/fusion_regions.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda/text/source_arith.hpp"
#include "support/format.hpp"

namespace morvex::cuda::text {

namespace {

using detail::kernel;

// The bodies of the preamble's kernels; their names and parameter lists are in
// kernel_names.hpp.

constexpr std::string_view kTransposeCopyBody =
    R"cuda(    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    unsigned long long size = rows * columns;
    if (index >= batch * size) return;
    unsigned long long base = index - index % size;
    unsigned long long local = index % size;
    unsigned long long row = local / columns;
    unsigned long long column = local % columns;
    output[base + column * rows + row] = input[index];
)cuda";

// The sign and log-magnitude of LU determinants, summed in double whatever the element
// type so long diagonals do not lose the log to float rounding. Eigenvectors (and, below,
// singular vectors) get the sign that makes their first largest-magnitude entry positive;
// a later row takes over only when strictly larger, so ties go to the smaller row.
constexpr std::string_view kLuSlogdetBody =
    R"cuda(    unsigned long long b = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (b >= batch) return;
    const float* lu = factor + b * n * n;
    double sign = 1.0;
    double log_abs = 0.0;
    int singular = 0;
    int invalid = 0;
    for (unsigned long long i = 0; i < n; ++i) {
        float u = lu[i * n + i];
        if (!isfinite(u)) {
            invalid = 1;
        } else if (u == 0.0f) {
            singular = 1;
        } else {
            if (u < 0.0f) sign = -sign;
            log_abs += log(fabs((double)u));
        }
        if (pivots[b * n + i] != (int)(i + 1)) sign = -sign;
    }
    float result;
    if (invalid) {
        result = __int_as_float(0x7fc00000);
    } else if (singular) {
        result = want_sign ? 0.0f : -__int_as_float(0x7f800000);
    } else {
        result = want_sign ? (float)sign : (float)log_abs;
    }
    out[b] = result;
)cuda";
constexpr std::string_view kSymmetricPartBody =
    R"cuda(    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    unsigned long long size = n * n;
    if (index >= batch * size) return;
    unsigned long long base = index - index % size;
    unsigned long long row = (index % size) / n;
    unsigned long long column = index % n;
    output[index] = 0.5f * (input[index] + input[base + column * n + row]);
)cuda";
constexpr std::string_view kFirstLargestRow =
    R"cuda(__device__ __forceinline__ unsigned long long morvex_first_largest_row(const float* column, unsigned long long rows, unsigned long long stride) {
    unsigned long long best = 0;
    float best_abs = fabsf(column[0]);
    for (unsigned long long row = 1; row < rows; ++row) {
        float candidate = fabsf(column[row * stride]);
        if (candidate > best_abs) {
            best_abs = candidate;
            best = row;
        }
    }
    return best;
}
)cuda";
constexpr std::string_view kEigenvectorSignsBody =
    R"cuda(    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * n) return;
    float* matrix = vectors + (index / n) * n * n;
    unsigned long long column = index % n;
    unsigned long long best = morvex_first_largest_row(matrix + column, n, n);
    if (matrix[best * n + column] < 0.0f) {
        for (unsigned long long row = 0; row < n; ++row) matrix[row * n + column] = -matrix[row * n + column];
    }
)cuda";

// Column-major factors with leading dimension m, one matrix every `stride` elements: the
// layout the solver library works in.
constexpr std::string_view kColumnMajorLoadBody =
    R"cuda(    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * m * n) return;
    unsigned long long b = index / (m * n);
    unsigned long long local = index % (m * n);
    factor[b * stride + local / n + (local % n) * m] = input[index];
)cuda";
constexpr std::string_view kQrSignsBody =
    R"cuda(    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * k) return;
    unsigned long long b = index / k;
    unsigned long long i = index % k;
    signs[index] = factor[b * stride + i + i * m] < 0.0f ? -1.0f : 1.0f;
)cuda";
constexpr std::string_view kQrRBody =
    R"cuda(    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * k * n) return;
    unsigned long long b = index / (k * n);
    unsigned long long local = index % (k * n);
    unsigned long long i = local / n;
    unsigned long long j = local % n;
    out[index] = j >= i ? signs[b * k + i] * factor[b * stride + i + j * m] : 0.0f;
)cuda";
constexpr std::string_view kQrQBody =
    R"cuda(    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * m * columns) return;
    unsigned long long b = index / (m * columns);
    unsigned long long local = index % (m * columns);
    unsigned long long i = local / columns;
    unsigned long long j = local % columns;
    float value = factor[b * stride + i + j * m];
    out[index] = j < k ? signs[b * k + j] * value : value;
)cuda";
constexpr std::string_view kSvdSignsBody =
    R"cuda(    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= batch * k) return;
    unsigned long long b = index / k;
    unsigned long long j = index % k;
    float* left = u + b * m * u_columns;
    float* right = vh + b * vh_rows * n;
    unsigned long long best = morvex_first_largest_row(left + j, m, u_columns);
    if (left[best * u_columns + j] < 0.0f) {
        for (unsigned long long row = 0; row < m; ++row) left[row * u_columns + j] = -left[row * u_columns + j];
        for (unsigned long long column = 0; column < n; ++column) right[j * n + column] = -right[j * n + column];
    }
)cuda";

// The optimizer's global-norm reduction. Two passes over every gradient, each a partials
// kernel per gradient and one single-block reduce: the first (square = 0) leaves the
// largest magnitude (the peak, NaN when any element is NaN) in scalars[0]; the second
// (square = 1) sums the squares of the elements divided by that peak, so the sum of
// finite gradients stays finite however large they are, and multiplies the peak back
// into the norm. It then stores the clip factor in scalars[1] (exactly 1.0 at or below
// the bound, NaN for a non-finite norm) and raises the sticky non-finite flag in
// scalars[2]. All of it in double, whatever the element type. Each block of the partials
// kernel strides over the whole gradient and writes one partial at `offset` plus its
// block index; 256 threads per block, folded by a tree in shared memory.
constexpr std::string_view kGlobalNormCombineBody =
    R"cuda(    if (square) return total + value;
    return (value > total || value != value) ? value : total;
)cuda";
// Each thread's total into the block's shared cache, folded pairwise down to cache[0].
constexpr std::string_view kGlobalNormTree =
    R"cuda(    cache[threadIdx.x] = total;
    __syncthreads();
    for (unsigned int stride = blockDim.x / 2; stride > 0; stride /= 2) {
        if (threadIdx.x < stride) {
            cache[threadIdx.x] = morvex_global_norm_combine(cache[threadIdx.x], cache[threadIdx.x + stride], square);
        }
        __syncthreads();
    }
)cuda";
constexpr std::string_view kGlobalNormPartialsHead =
    R"cuda(    __shared__ double cache[256];
    double scale = 1.0;
    if (square) {
        double peak = scalars[0];
        if (isfinite(peak) && peak > 0.0) scale = peak;
    }
    double total = 0.0;
    for (unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x; index < count;
         index += (unsigned long long)gridDim.x * blockDim.x) {
        double value = fabs((double)gradient[index]) / scale;
        total = morvex_global_norm_combine(total, square ? value * value : value, square);
    }
)cuda";
constexpr std::string_view kGlobalNormPartialsTail =
    R"cuda(    if (threadIdx.x == 0) partials[offset + blockIdx.x] = cache[0];
)cuda";
constexpr std::string_view kGlobalNormReduceHead =
    R"cuda(    __shared__ double cache[256];
    double total = 0.0;
    for (unsigned long long index = threadIdx.x; index < count; index += blockDim.x) {
        total = morvex_global_norm_combine(total, partials[index], square);
    }
)cuda";
constexpr std::string_view kGlobalNormReduceTail =
    R"cuda(    if (threadIdx.x != 0) return;
    if (!square) {
        scalars[0] = cache[0];
        return;
    }
    double peak = scalars[0];
    double scale = (isfinite(peak) && peak > 0.0) ? peak : 1.0;
    double norm = scale * sqrt(cache[0]);
    scalars[1] = norm <= max_norm ? 1.0 : (isfinite(norm) ? max_norm / norm : nan(""));
    if (!isfinite(norm)) scalars[2] = 1.0;
)cuda";

// The update kernels, one thread per element: the gradient, multiplied in double by the
// clip factor and rounded back when clipping is on, then SGD's step or Adam's.
constexpr std::string_view kUpdatePrologue =
    R"cuda(    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= count) return;
    float gradient_value = gradient[index];
    if (clipped) gradient_value = (float)((double)gradient_value * scalars[1]);
)cuda";

std::string sgd_body() {
  SourceArith arith;
  const std::string update = arith.sub("parameter[index]", arith.mul("learning_rate", "gradient_value"));
  return format("{}    parameter[index] = {};\n", kUpdatePrologue, update);
}

// Adam's statements come from the element formula the host update runs.
std::string adam_body() {
  SourceArith arith;
  const device_optimizer::AdamStep<std::string> step = device_optimizer::adam_element(
      arith, SourceArith::coefficients(), "value", "gradient_value", "first_moment[index]", "second_moment[index]");
  return format("{}    float value = parameter[index];\n{}    first_moment[index] = {};\n"
                "    second_moment[index] = {};\n    parameter[index] = {};\n",
                kUpdatePrologue, arith.body, step.first, step.second, step.parameter);
}

}  // namespace

const std::string_view kTiledMatmulBody = R"cuda(    __shared__ float lhs_tile[32][32];
    __shared__ float rhs_tile[32][32];
    unsigned long long row = (unsigned long long)blockIdx.y * 32ULL + threadIdx.y;
    unsigned long long col = (unsigned long long)blockIdx.x * 32ULL + threadIdx.x;
    float value_00 = 0.0f;
    float value_01 = 0.0f;
    float value_10 = 0.0f;
    float value_11 = 0.0f;
    unsigned long long tile_count = (inner + 31ULL) / 32ULL;
    for (unsigned long long tile = 0; tile < tile_count; ++tile) {
        unsigned long long lhs_col = tile * 32ULL + threadIdx.x;
        unsigned long long rhs_row = tile * 32ULL + threadIdx.y;
        lhs_tile[threadIdx.y][threadIdx.x] = (row < rows && lhs_col < inner) ? lhs[row * inner + lhs_col] : 0.0f;
        lhs_tile[threadIdx.y][threadIdx.x + 16] = (row < rows && lhs_col + 16ULL < inner) ? lhs[row * inner + lhs_col + 16ULL] : 0.0f;
        lhs_tile[threadIdx.y + 16][threadIdx.x] = (row + 16ULL < rows && lhs_col < inner) ? lhs[(row + 16ULL) * inner + lhs_col] : 0.0f;
        lhs_tile[threadIdx.y + 16][threadIdx.x + 16] = (row + 16ULL < rows && lhs_col + 16ULL < inner) ? lhs[(row + 16ULL) * inner + lhs_col + 16ULL] : 0.0f;
        rhs_tile[threadIdx.y][threadIdx.x] = (rhs_row < inner && col < cols) ? rhs[rhs_row * cols + col] : 0.0f;
        rhs_tile[threadIdx.y][threadIdx.x + 16] = (rhs_row < inner && col + 16ULL < cols) ? rhs[rhs_row * cols + col + 16ULL] : 0.0f;
        rhs_tile[threadIdx.y + 16][threadIdx.x] = (rhs_row + 16ULL < inner && col < cols) ? rhs[(rhs_row + 16ULL) * cols + col] : 0.0f;
        rhs_tile[threadIdx.y + 16][threadIdx.x + 16] = (rhs_row + 16ULL < inner && col + 16ULL < cols) ? rhs[(rhs_row + 16ULL) * cols + col + 16ULL] : 0.0f;
        __syncthreads();
        for (int k = 0; k < 32; ++k) {
            float lhs_top = lhs_tile[threadIdx.y][k];
            float lhs_bottom = lhs_tile[threadIdx.y + 16][k];
            float rhs_left = rhs_tile[k][threadIdx.x];
            float rhs_right = rhs_tile[k][threadIdx.x + 16];
            value_00 += lhs_top * rhs_left;
            value_01 += lhs_top * rhs_right;
            value_10 += lhs_bottom * rhs_left;
            value_11 += lhs_bottom * rhs_right;
        }
        __syncthreads();
    }
    if (row < rows && col < cols) out[row * cols + col] = value_00;
    if (row < rows && col + 16ULL < cols) out[row * cols + col + 16ULL] = value_01;
    if (row + 16ULL < rows && col < cols) out[(row + 16ULL) * cols + col] = value_10;
    if (row + 16ULL < rows && col + 16ULL < cols) out[(row + 16ULL) * cols + col + 16ULL] = value_11;
)cuda";

std::string_view optimizer_source() {
  static const std::string text = [] {
    std::string out = format("\n__device__ __forceinline__ double {}({}) {\n{}}\n\n", kGlobalNormCombineFunction,
                             kGlobalNormCombineParameters, kGlobalNormCombineBody);
    out.append(kernel(kGlobalNormPartialsKernel, kGlobalNormPartialsParameters,
                      format("{}{}{}", kGlobalNormPartialsHead, kGlobalNormTree, kGlobalNormPartialsTail)));
    out.append("\n").append(kernel(kGlobalNormReduceKernel, kGlobalNormReduceParameters,
                                    format("{}{}{}", kGlobalNormReduceHead, kGlobalNormTree, kGlobalNormReduceTail)));
    out.append("\n").append(kernel(kDeviceSgdKernel, kDeviceSgdParameters, sgd_body()));
    out.append("\n").append(kernel(kDeviceAdamKernel, kDeviceAdamParameters, adam_body()));
    return out;
  }();
  return text;
}

const std::string& preamble() {
  static const std::string text = [] {
    std::string out;
    out.append(kPowiFunction).append(optimizer_source());
    out.append(kernel(kTransposeCopyKernel, kTransposeCopyParameters, kTransposeCopyBody));
    out.append(kernel(kLuSlogdetKernel, kLuSlogdetParameters, kLuSlogdetBody));
    out.append(kernel(kSymmetricPartKernel, kSymmetricPartParameters, kSymmetricPartBody));
    out.append(kFirstLargestRow);
    out.append(kernel(kEigenvectorSignsKernel, kEigenvectorSignsParameters, kEigenvectorSignsBody));
    out.append(kernel(kColumnMajorLoadKernel, kColumnMajorLoadParameters, kColumnMajorLoadBody));
    out.append(kernel(kQrSignsKernel, kQrSignsParameters, kQrSignsBody));
    out.append(kernel(kQrRKernel, kQrRParameters, kQrRBody));
    out.append(kernel(kQrQKernel, kQrQParameters, kQrQBody));
    out.append(kernel(kSvdSignsKernel, kSvdSignsParameters, kSvdSignsBody));
    return out;
  }();
  return text;
}

}  // namespace morvex::cuda::text
