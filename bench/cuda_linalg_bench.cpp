// Dense linear algebra on a GPU: plans run through the device interpreter against the same
// cuSOLVER routines called directly through the GPU binding layer, float32 and float64.
//
// Cases and goals (not gating; they need a GPU):
//   eigh of one 512 x 512 matrix, its eigenvectors read back: ours (upload, the symmetric
//     part, syevd, the transpose and the sign kernel, readback) within 1.5 times syevd
//     called directly (upload, workspace query and allocation, syevd, readback of the
//     column-major vectors);
//   1,000 solves of 32 x 32 systems with one right-hand side: ours (upload, transposes,
//     getrf and getrs per matrix on the cached workspace, readback) against the same
//     per-matrix calls on column-major data made directly. The goal against JAX's batched
//     solve on the same GPU is measured by cuda_linalg_bench.py.
// Both sides' results are checked to agree before anything is timed (eigenvalues, and
// solutions, within 1e-3 relative in float32 and 1e-9 in float64). The process pins itself
// to one core; each figure is the minimum and median of the runs after a warm-up, the
// sides interleaved. Skipped with a message where no device or no cuSOLVER can be used.
// Run from the repository root:
//   cmake --build build/release --target cuda_linalg_bench && ./build/release/bench/cuda_linalg_bench [runs]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "bench_protocol.hpp"
#include "compiler/compiler.hpp"
#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/driver/library_handle.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace {

using namespace morvex;
namespace driver = cuda::driver;

[[noreturn]] void stop(const std::string& why) {
  std::fprintf(stderr, "cuda_linalg_bench: %s\n", why.c_str());
  std::exit(1);
}

template <class V>
V check(Result<V> result, const char* what) {
  if (!result) stop(std::string(what) + ": " + result.error());
  return std::move(*result);
}

void check(Result<void> result, const char* what) {
  if (!result) stop(std::string(what) + ": " + result.error());
}

// A compiled program of one output over one or two inputs.
struct Program {
  compiler::MorvexMultiOutputExecutable executable;
  TensorInputs inputs;
  std::vector<double> run() const {
    return check(compiler::execute(executable, inputs), "a run of the plan")[0].storage.to_vec();
  }
};

Program compile(TensorIr graph, NodeId output, TensorInputs inputs, bool float64) {
  auto program = check(compiler::multi_output_program(std::move(graph), {output}), "the program");
  auto executable =
      compiler::compile_many_checked_with_precision(program, compiler::CompileTarget::Cuda, 0, float64);
  if (!executable) {
    stop("the plan does not compile: " +
         std::visit([](const auto& error) { return error.message; }, executable.error()));
  }
  return {std::move(*executable), std::move(inputs)};
}

DynamicTensor tensor(const Shape& shape, const std::vector<double>& values, bool float64) {
  return check(DynamicTensor::from_storage(
                   shape, HostTensorStorage::from_f64(values, float64 ? TensorDType::F64 : TensorDType::F32)),
               "a tensor");
}

// Row-major b-th n x n block of `values` into column-major order.
template <class T>
std::vector<T> column_major(const std::vector<double>& values, std::size_t batch, std::size_t rows,
                            std::size_t columns) {
  std::vector<T> out(values.size());
  for (std::size_t b = 0; b < batch; ++b)
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < columns; ++j)
        out[b * rows * columns + j * rows + i] = static_cast<T>(values[b * rows * columns + i * columns + j]);
  return out;
}

bool close(const std::vector<double>& ours, const std::vector<double>& direct, double tolerance) {
  double scale = 1.0;
  for (const double v : direct) scale = std::max(scale, std::abs(v));
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (!(std::abs(ours[i] - direct[i]) <= tolerance * scale)) return false;
  }
  return ours.size() == direct.size();
}

void row(const char* label, protocol::Timing ours, protocol::Timing direct) {
  std::printf("%-34s %9.2f %9.2f   %9.2f %9.2f   %6.2f\n", label, ours.min * 1e3, ours.median * 1e3,
              direct.min * 1e3, direct.median * 1e3, ours.min / direct.min);
}

template <class T>
void eigh_case(const std::shared_ptr<const driver::Context>& context, int runs) {
  constexpr bool float64 = sizeof(T) == 8;
  const std::size_t n = 512;
  std::mt19937_64 rng(61);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = uniform(rng);
  TensorIr g;
  const NodeId x = check(g.input_typed("x", {n, n}, float64 ? TensorDType::F64 : TensorDType::F32), "input");
  const Program values = compile(g, check(g.linalg(x, LinalgKind::EighValues), "eigh"),
                                 {{"x", tensor({n, n}, a, float64)}}, float64);
  const Program vectors = compile(g, check(g.linalg(x, LinalgKind::EighVectors), "eigh"),
                                  {{"x", tensor({n, n}, a, float64)}}, float64);

  const std::shared_ptr<const driver::Stream> stream = context->default_stream();
  auto handle = check(driver::SolverHandle::create(stream), "a cuSOLVER handle");
  driver::Binding& binding = context->binding();
  const std::vector<T> host = column_major<T>(a, 1, n, n);
  const auto matrix = check(driver::DeviceBuffer<T>::allocate(stream, n * n), "a buffer");
  const auto w = check(driver::DeviceBuffer<T>::allocate(stream, n), "a buffer");
  const auto info = check(driver::DeviceBuffer<int>::allocate(stream, 1), "a buffer");
  std::vector<T> eigenvalues(n), vectors_out(n * n);
  const auto direct = [&] {
    check(matrix.upload(host), "upload");
    const int size = check(binding.syevd_buffer_size(context->raw(), handle->raw(), static_cast<int>(n),
                                                     matrix.pointer(), static_cast<int>(n), w.pointer()),
                           "syevd workspace query");
    const auto work = check(driver::DeviceBuffer<T>::allocate(stream, std::max(size, 1)), "a buffer");
    check(binding.syevd(context->raw(), handle->raw(), static_cast<int>(n), matrix.pointer(),
                        static_cast<int>(n), w.pointer(), work.pointer(), size, info.pointer()),
          "syevd");
    vectors_out = check(matrix.read(), "readback");
    eigenvalues = check(w.read(), "readback");
  };
  direct();
  if (!close(values.run(), std::vector<double>(eigenvalues.begin(), eigenvalues.end()),
             float64 ? 1e-9 : 1e-3))
    stop("the eigenvalues disagree");
  std::vector<double> ours_seconds, direct_seconds;
  vectors.run();
  for (int r = 0; r < runs; ++r) {
    ours_seconds.push_back(protocol::seconds([&] { vectors.run(); }));
    direct_seconds.push_back(protocol::seconds(direct));
  }
  row(float64 ? "eigh 512 float64" : "eigh 512 float32", protocol::timing(ours_seconds),
      protocol::timing(direct_seconds));
}

template <class T>
void solve_case(const std::shared_ptr<const driver::Context>& context, int runs) {
  constexpr bool float64 = sizeof(T) == 8;
  const std::size_t batch = 1000, n = 32;
  std::mt19937_64 rng(61);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> a(batch * n * n), b(batch * n);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = uniform(rng) + ((i % (n * n)) % (n + 1) == 0 ? 8.0 : 0.0);
  for (double& v : b) v = uniform(rng);
  TensorIr g;
  const TensorDType dtype = float64 ? TensorDType::F64 : TensorDType::F32;
  const NodeId x = check(g.input_typed("a", {batch, n, n}, dtype), "input");
  const NodeId y = check(g.input_typed("b", {batch, n, 1}, dtype), "input");
  const Program ours =
      compile(g, check(g.solve(x, y), "solve"),
              {{"a", tensor({batch, n, n}, a, float64)}, {"b", tensor({batch, n, 1}, b, float64)}}, float64);

  const std::shared_ptr<const driver::Stream> stream = context->default_stream();
  auto handle = check(driver::SolverHandle::create(stream), "a cuSOLVER handle");
  driver::Binding& binding = context->binding();
  const std::vector<T> host_a = column_major<T>(a, batch, n, n);
  const std::vector<T> host_b(b.begin(), b.end());
  const auto factor = check(driver::DeviceBuffer<T>::allocate(stream, batch * n * n), "a buffer");
  const auto rhs = check(driver::DeviceBuffer<T>::allocate(stream, batch * n), "a buffer");
  const auto pivots = check(driver::DeviceBuffer<int>::allocate(stream, batch * n), "a buffer");
  const auto info = check(driver::DeviceBuffer<int>::allocate(stream, 2 * batch), "a buffer");
  const int rows = static_cast<int>(n);
  const int size =
      check(binding.getrf_buffer_size(context->raw(), handle->raw(), rows, rows, factor.pointer(), rows),
            "getrf workspace query");
  const auto work = check(driver::DeviceBuffer<T>::allocate(stream, std::max(size, 1)), "a buffer");
  std::vector<T> solution;
  const auto direct = [&] {
    check(factor.upload(host_a), "upload");
    check(rhs.upload(host_b), "upload");
    for (std::size_t m = 0; m < batch; ++m) {
      check(binding.getrf(context->raw(), handle->raw(), rows, rows, factor.pointer() + m * n * n, rows,
                          work.pointer(), pivots.pointer() + m * n, info.pointer() + m),
            "getrf");
      check(binding.getrs(context->raw(), handle->raw(), driver::Transpose::No, rows, 1,
                          factor.pointer() + m * n * n, rows, pivots.pointer() + m * n, rhs.pointer() + m * n,
                          rows, info.pointer() + batch + m),
            "getrs");
    }
    solution = check(rhs.read(), "readback");
  };
  direct();
  if (!close(ours.run(), std::vector<double>(solution.begin(), solution.end()), float64 ? 1e-9 : 1e-3))
    stop("the solutions disagree");
  std::vector<double> ours_seconds, direct_seconds;
  for (int r = 0; r < runs; ++r) {
    ours_seconds.push_back(protocol::seconds([&] { ours.run(); }));
    direct_seconds.push_back(protocol::seconds(direct));
  }
  row(float64 ? "1,000 solves 32x32 float64" : "1,000 solves 32x32 float32", protocol::timing(ours_seconds),
      protocol::timing(direct_seconds));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const int core = protocol::pin_to_one_core();
  std::shared_ptr<driver::Binding> binding = driver::system_binding();
  if (Result<void> available = binding->ensure_driver_available(); !available) {
    std::printf("skipped: %s\n", available.error().c_str());
    return 0;
  }
  if (Result<int> count = binding->device_count(); !count || *count < 1) {
    std::printf("skipped: no CUDA device is present\n");
    return 0;
  }
  if (!binding->library_available("cusolver")) {
    std::printf("skipped: cuSOLVER is not installed here\n");
    return 0;
  }
  const std::shared_ptr<const driver::Context> context =
      check(driver::Context::create(binding, 0), "a context");
  std::printf(
      "Dense linear algebra on device 0, pinned to CPU %d, %d runs after a warm-up (ms); ratio: of the "
      "minima\n",
      core, runs);
  protocol::print_load();
  std::printf("%-34s %9s %9s   %9s %9s   %6s\n", "case", "ours min", "median", "direct min", "median",
              "ratio");
  eigh_case<float>(context, runs);
  eigh_case<double>(context, runs);
  solve_case<float>(context, runs);
  solve_case<double>(context, runs);
  return 0;
}
