// Pretend NVIDIA libraries for the tests of the loading layer.
//
// `FakeLoader` opens the file names it was told are installed and serves their symbols
// from tables of small functions written here with the platform's calling conventions: a
// driver that keeps "device memory" in host vectors and records what it was asked, and
// cuBLAS, cuSOLVER and NCCL that record their arguments. The dlopen binding runs over
// them exactly as over the real files, so its calls, argument orders, fallbacks and error
// rendering are tested on a machine without a GPU. The libraries' state is one global
// record (`fake_cuda()`), reset by each test; the tests run on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cuda/driver/loader.hpp"

namespace morvex::cuda::testing {

// Which table serves a pretend file's symbols.
enum class FakeLibraryKind { Empty, Driver, Blas, Solver, Nccl };

struct FakeFile {
  FakeLibraryKind kind = FakeLibraryKind::Empty;
  // Symbols the file lacks although its table has them.
  std::set<std::string> missing;
};

class FakeLoader final : public driver::DynamicLoader {
 public:
  // Installed files by name; any other name fails with text "not installed" and, when
  // `cause` is set, that cause with the name in front ("{name}: {cause}").
  std::map<std::string, FakeFile> files;
  std::optional<std::string> cause;

  // Every name asked for, in order, and how many opened libraries are alive.
  std::vector<std::string> requested;
  std::shared_ptr<int> open_libraries = std::make_shared<int>(0);

  Result<std::unique_ptr<driver::SharedLibrary>, driver::LoadError> open(const std::string& name) override;
};

// The layout of the driver's 3-D copy record as its documentation gives it, written here
// independently of the layer's own declaration.
struct FakeMemcpy3d {
  std::size_t srcXInBytes, srcY, srcZ, srcLOD;
  int srcMemoryType;
  const void* srcHost;
  std::uint64_t srcDevice;
  void* srcArray;
  void* reserved0;
  std::size_t srcPitch, srcHeight;
  std::size_t dstXInBytes, dstY, dstZ, dstLOD;
  int dstMemoryType;
  void* dstHost;
  std::uint64_t dstDevice;
  void* dstArray;
  void* reserved1;
  std::size_t dstPitch, dstHeight;
  std::size_t WidthInBytes, Height, Depth;
};

// One recorded kernel argument, decoded with the kind the test said to expect.
struct FakeLaunch {
  unsigned grid[3];
  unsigned block[3];
  unsigned shared_bytes;
  void* stream;
  std::vector<std::uint64_t> values;  // integers as is, floats by their bits widened to u64
};

struct FakeCuda {
  // ---- driver behaviour ----
  int init_result = 0;
  int device_count = 1;
  bool names_known = true;      // cuGetErrorName / cuGetErrorString answer
  bool pools_supported = true;  // cuMemAllocAsync works
  bool capture_records = true;  // cuStreamEndCapture yields a graph
  int stream_create_result = 0;
  int module_load_result = 0;
  int alloc_result = 0;  // of both allocation calls
  int upload_result = 0;  // of host-to-device copies
  // What cuFuncGetAttribute answers for every function, and its results.
  int max_threads_per_block = 1024;
  int registers = 40;
  int thread_limit_result = 0;
  int registers_result = 0;
  std::vector<char> launch_kinds;  // 'p' pointer, 'q' u64, 'u' u32, 'i' i32, 'f' f32, 'd' f64
  int launch_result = 0;           // of cuLaunchKernel; a failed launch is not recorded
  // ---- driver records ----
  void* current = nullptr;
  int context_sets = 0;
  std::vector<int> retained, released;
  std::vector<unsigned> stream_flags;
  int live_streams = 0;
  std::vector<std::string> events;  // "alloc_async 16", "free_async", "sync", "alloc", "free", ...
  std::map<std::uint64_t, std::vector<unsigned char>> memory;
  std::uint64_t next_address = 0x1000;
  std::string loaded_image;
  int modules_unloaded = 0;
  std::vector<FakeLaunch> launches;
  int capture_mode = -1;
  unsigned long long instantiate_flags = 0;
  FakeMemcpy3d node_params{};
  std::optional<FakeMemcpy3d> set_params;
  void* set_params_context = nullptr;
  // ---- cuBLAS, cuSOLVER, NCCL ----
  int blas_create_status = 0;
  int blas_set_stream_status = 0;
  std::vector<void*> blas_streams;
  int blas_destroyed = 0;
  std::vector<std::string> blas_calls;  // "S m n k alpha lda ldb beta ldc opa opb", ...
  int gemm_status = 0;                  // of every product call, which is recorded anyway
  int solver_create_status = 0;
  std::vector<void*> solver_streams;
  int solver_destroyed = 0;
  int solver_status = 0;
  std::vector<std::string> solver_calls;
  int nccl_result = 0;
  std::vector<std::string> nccl_calls;
};

FakeCuda& fake_cuda();
void reset_fake_cuda();

// The driver's pretend contexts and streams are these addresses.
void* fake_context_of(int device);

}  // namespace morvex::cuda::testing
