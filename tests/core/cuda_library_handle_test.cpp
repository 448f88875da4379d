// The graph-recording gate and the owner of library handles, with a handle type of the
// tests' own.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "cuda/driver/library_handle.hpp"

namespace morvex::cuda::driver {
namespace cuda_library_handle_test_local {

struct CountingHandle {
  std::atomic<int>* released;
  void release() noexcept { released->fetch_add(1); }
};

TEST(CudaLibraryHandle, ReleasesItsHandleOnceAndAMovedFromOwnerNothing) {
  std::atomic<int> released{0};
  {
    LibraryHandle<CountingHandle> first(CountingHandle{&released});
    EXPECT_EQ(first->released, &released);
    LibraryHandle<CountingHandle> second(std::move(first));
    EXPECT_EQ(released.load(), 0);
  }
  EXPECT_EQ(released.load(), 1);
}

TEST(CudaGraphRecordingGateConcurrent, ADropWaitsUntilEveryRecordingGuardIsReleased) {
  std::atomic<int> released{0};
  std::optional<LibraryHandle<CountingHandle>> handle(std::in_place, CountingHandle{&released});
  std::optional<GraphRecordingGuard> recording(graph_recording_guard());
  std::thread dropper([&] { handle.reset(); });
  // Until the drop is queued at the gate (or, were the gate open, has happened).
  while (GRAPH_RECORDING_GATE.waiting_writers() == 0 && released.load() == 0) std::this_thread::yield();
  EXPECT_EQ(released.load(), 0);
  EXPECT_EQ(GRAPH_RECORDING_GATE.waiting_writers(), 1u);
  {
    // A recording that starts meanwhile (a nested one) is not held up by the queued drop.
    GraphRecordingGuard nested = graph_recording_guard();
    EXPECT_EQ(recording_guards_held_by_this_thread(), 2u);
  }
  EXPECT_EQ(released.load(), 0);
  recording.reset();
  dropper.join();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(recording_guards_held_by_this_thread(), 0u);
}

TEST(CudaGraphRecordingGateConcurrent, RecordingsOnSeveralThreadsOverlap) {
  GraphRecordingGuard mine = graph_recording_guard();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    GraphRecordingGuard theirs = graph_recording_guard();
    entered = true;
    EXPECT_EQ(recording_guards_held_by_this_thread(), 1u);
  });
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(recording_guards_held_by_this_thread(), 1u);
}

TEST(CudaLibraryHandleDeathTest, DestroyingAHandleWhileThisThreadRecordsEndsWithAMessageInsteadOfHanging) {
  std::atomic<int> released{0};
  EXPECT_DEATH(
      {
        GraphRecordingGuard recording = graph_recording_guard();
        LibraryHandle<CountingHandle> handle(CountingHandle{&released});
      },
      "destroyed by a thread that holds the graph-recording guard");
  EXPECT_EQ(released.load(), 0);
}

}  // namespace cuda_library_handle_test_local
}  // namespace morvex::cuda::driver
