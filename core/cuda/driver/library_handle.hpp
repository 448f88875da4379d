// cuBLAS and cuSOLVER handles, their owner `LibraryHandle` and the process-wide gate
// that keeps any handle from being destroyed while a CUDA graph is being recorded.
//
// Recording a stream into a graph must not see a library handle destroyed anywhere in the
// process (the library may tear down state the capture depends on). So every recording
// holds `GRAPH_RECORDING_GATE` for reading from before the capture begins until the
// graph is instantiated (`graph_recording_guard`), and every handle's destruction
// takes it for writing, waiting until no recording holds it. Recordings overlap freely.
// The gate guards no data, so there is nothing for a failed critical section to leave
// half-done: poisoning does not exist here, which is what both sides ask for.
//
// A thread that holds a read guard must never destroy a handle: the destruction would
// wait for that thread's own guard for ever. The guard counts itself per thread and a
// destruction on a thread that holds one ends the process with a message instead of
// hanging (a destructor cannot report an error any other way).
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cuda/driver/binding.hpp"
#include "cuda/driver/device_objects.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace morvex::cuda::driver {

// A readers-writer lock without data. Readers enter whenever no writer is inside, so a
// recording that nests another never waits for a handle destruction queued between them.
class GraphRecordingGate {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  // Writers blocked in `lock` right now (a diagnostic, read by the tests).
  std::size_t waiting_writers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t readers_ = 0;
  std::size_t waiting_writers_ = 0;
  bool writer_ = false;
};

extern GraphRecordingGate GRAPH_RECORDING_GATE;

// A read hold of the gate, released when dropped.
class GraphRecordingGuard {
 public:
  GraphRecordingGuard();
  GraphRecordingGuard(GraphRecordingGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  GraphRecordingGuard& operator=(GraphRecordingGuard&&) = delete;
  GraphRecordingGuard(const GraphRecordingGuard&) = delete;
  ~GraphRecordingGuard();

 private:
  bool held_;
};

// Taken immediately before a stream capture begins and kept until the capture has ended
// and its graph is instantiated. While it is held, this thread must not destroy a
// `LibraryHandle`.
GraphRecordingGuard graph_recording_guard();

// How many read guards the calling thread holds.
std::size_t recording_guards_held_by_this_thread();

namespace detail {
// Ends the process with a message: a thread holding a read guard destroys a handle.
[[noreturn]] void handle_destroyed_while_recording();
}  // namespace detail

// Owns one library handle H and destroys it under the gate's write side. H provides
// `void release() noexcept`, which destroys the library handle and drops its stream.
template <class H>
class LibraryHandle {
 public:
  explicit LibraryHandle(H handle) : handle_(std::move(handle)) {}
  LibraryHandle(LibraryHandle&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
  LibraryHandle& operator=(LibraryHandle&&) = delete;
  LibraryHandle(const LibraryHandle&) = delete;
  ~LibraryHandle() {
    if (!handle_) return;
    if (recording_guards_held_by_this_thread() != 0) detail::handle_destroyed_while_recording();
    std::lock_guard write(GRAPH_RECORDING_GATE);
    handle_->release();
  }

  H& operator*() { return *handle_; }
  const H& operator*() const { return *handle_; }
  H* operator->() { return &*handle_; }
  const H* operator->() const { return &*handle_; }

 private:
  std::optional<H> handle_;
};

// The binding's calls that make, bind and destroy one kind of library handle.
template <class Raw>
struct LibraryCalls;
template <>
struct LibraryCalls<RawBlas> {
  static constexpr auto create = &Binding::blas_create;
  static constexpr auto set_stream = &Binding::blas_set_stream;
  static constexpr auto destroy = &Binding::blas_destroy;
};
template <>
struct LibraryCalls<RawSolver> {
  static constexpr auto create = &Binding::solver_create;
  static constexpr auto set_stream = &Binding::solver_set_stream;
  static constexpr auto destroy = &Binding::solver_destroy;
};

// A cuBLAS or cuSOLVER dense handle bound to a stream, which it keeps alive.
template <class Raw>
class BoundHandle {
 public:
  // Creates the handle and binds it to `stream`; the failure is the library's status (or
  // the reason the library did not open). A handle made but not bound is destroyed
  // again, under the gate like any other.
  static Result<LibraryHandle<BoundHandle>> create(std::shared_ptr<const Stream> stream) {
    Binding& binding = stream->binding();
    const Raw raw = MORVEX_TRY((binding.*LibraryCalls<Raw>::create)(stream->context().raw()));
    LibraryHandle<BoundHandle> handle(BoundHandle(stream, raw));
    MORVEX_TRY((binding.*LibraryCalls<Raw>::set_stream)(stream->context().raw(), raw, stream->raw()));
    return handle;
  }
  BoundHandle(BoundHandle&& other) noexcept
      : stream_(std::move(other.stream_)), raw_(std::exchange(other.raw_, std::nullopt)) {}
  BoundHandle& operator=(BoundHandle&&) = delete;
  BoundHandle(const BoundHandle&) = delete;
  ~BoundHandle() = default;

  Raw raw() const { return *raw_; }
  const std::shared_ptr<const Stream>& stream() const { return stream_; }
  // Binds the handle to another stream of the same context (a capture stream, and back).
  Result<void> set_stream(std::shared_ptr<const Stream> stream) {
    MORVEX_TRY(
        (stream->binding().*LibraryCalls<Raw>::set_stream)(stream->context().raw(), *raw_, stream->raw()));
    stream_ = std::move(stream);
    return {};
  }

  template <class T>
  requires std::same_as<Raw, RawBlas> Result<void> gemm(const GemmConfig<T>& config, DevicePointer<T> a,
                                                        DevicePointer<T> b, DevicePointer<T> c)
  const { return stream_->binding().gemm(stream_->context().raw(), *raw_, config, a, b, c); }
  template <class T>
  requires std::same_as<Raw, RawBlas> Result<void> gemm_strided_batched(
      const StridedBatchedGemmConfig<T>& config, DevicePointer<T> a, DevicePointer<T> b, DevicePointer<T> c)
  const { return stream_->binding().gemm_strided_batched(stream_->context().raw(), *raw_, config, a, b, c); }

  // Destroys the library handle and drops the stream; `LibraryHandle` calls it under
  // the gate.
  void release() noexcept {
    if (!raw_) return;
    (void)(stream_->binding().*LibraryCalls<Raw>::destroy)(stream_->context().raw(), *raw_);
    raw_.reset();
    stream_.reset();
  }

 private:
  BoundHandle(std::shared_ptr<const Stream> stream, Raw raw) : stream_(std::move(stream)), raw_(raw) {}

  std::shared_ptr<const Stream> stream_;
  std::optional<Raw> raw_;
};

using BlasHandle = BoundHandle<RawBlas>;
using SolverHandle = BoundHandle<RawSolver>;

// A plan's cuBLAS handle: shared, and behind a mutex that serialises its calls.
using SharedBlasHandle = std::shared_ptr<PoisonMutex<LibraryHandle<BlasHandle>>>;

// No handle (success) when no cuBLAS library opens; otherwise a handle bound to `stream`,
// or "failed to initialize cuBLAS: {}" with the cuBLAS status. The stream reference is
// consumed either way.
Result<std::optional<SharedBlasHandle>> blas_handle(std::shared_ptr<const Stream> stream);

}  // namespace morvex::cuda::driver
