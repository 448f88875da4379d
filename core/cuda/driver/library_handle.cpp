/*
 * Implements the process-wide recording gate as one mutex and one condition variable, a per-thread
 * count of read guards that LibraryHandle's destructor checks, and the factory of a plan's shared
 * cuBLAS handle. A guard enters the gate for reading and then raises its thread's count; a handle
 * destruction takes the write side only after finding that count zero.
 */
#include "cuda/driver/library_handle.hpp"

#include <cstdio>
#include <exception>

#include "support/format.hpp"

namespace morvex::cuda::driver {

namespace {

// Per thread, so each thread reads its own guards without locking; it is raised after the gate is
// entered and lowered before it is left.
thread_local std::size_t guards_held = 0;

}  // namespace

// ---- the gate ---------------------------------------------------------------------------

GraphRecordingGate GRAPH_RECORDING_GATE;

void GraphRecordingGate::lock_shared() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !writer_; });
  ++readers_;
}

void GraphRecordingGate::unlock_shared() {
  std::lock_guard lock(mutex_);
  // Only the last reader leaving can let a writer in, so waiters are woken only then.
  if (--readers_ == 0) changed_.notify_all();
}

void GraphRecordingGate::lock() {
  std::unique_lock lock(mutex_);
  ++waiting_writers_;
  // waiting_writers_ serves only the diagnostic; lock_shared never consults it.
  changed_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

void GraphRecordingGate::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  changed_.notify_all();
}

std::size_t GraphRecordingGate::waiting_writers() const {
  std::lock_guard lock(mutex_);
  return waiting_writers_;
}

GraphRecordingGuard::GraphRecordingGuard() : held_(true) {
  GRAPH_RECORDING_GATE.lock_shared();
  ++guards_held;
}

GraphRecordingGuard::~GraphRecordingGuard() {
  // A moved-from guard gave up its hold, so only the guard it moved into decrements and unlocks.
  if (!held_) return;
  --guards_held;
  GRAPH_RECORDING_GATE.unlock_shared();
}

GraphRecordingGuard graph_recording_guard() { return GraphRecordingGuard(); }

std::size_t recording_guards_held_by_this_thread() { return guards_held; }

void detail::handle_destroyed_while_recording() {
  std::fputs(
      "morvex: a CUDA library handle was destroyed by a thread that holds the graph-recording guard; "
      "the destruction would wait for that guard for ever\n",
      stderr);
  std::terminate();
}

// ---- the plan's cuBLAS handle -----------------------------------------------------------

Result<std::optional<SharedBlasHandle>> blas_handle(std::shared_ptr<const Stream> stream) {
  if (!stream->binding().library_available("cublas")) return std::optional<SharedBlasHandle>();
  Result<LibraryHandle<BlasHandle>> handle = BlasHandle::create(std::move(stream));
  if (!handle) return fail(format("failed to initialize cuBLAS: {}", handle.error()));
  return std::optional<SharedBlasHandle>(std::make_shared<PoisonMutex<LibraryHandle<BlasHandle>>>(
      "cuBLAS handle lock is poisoned", std::move(*handle)));
}

}  // namespace morvex::cuda::driver
