#include "tensor_ir/host_storage/block_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/allocation_failure.hpp"
#include "quiet_fork.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex {
namespace host_block_cache_test_local {

constexpr std::size_t kBlockCount = host_blocks::kMinCachedBytes / sizeof(double);

// A float64 storage of `count` elements, each `value`, made as host operations make theirs.
HostTensorStorage filled_storage(std::size_t count, double value) {
  std::vector<double> values = allocate_values<double>(count, TensorDType::F64);
  for (double& v : values) v = value;
  return HostTensorStorage::of(std::move(values));
}

const double* data_of(const HostTensorStorage& storage) { return storage.f64()->data(); }

TEST(HostBlockCache, TheLastHolderOffersItsBlockAndANewValueTakesItZeroed) {
  host_blocks::release();
  const double* block = nullptr;
  {
    HostTensorStorage first = filled_storage(kBlockCount, 7.5);
    block = data_of(first);
    HostTensorStorage copy = first;  // a second holder keeps the block in use
    first = HostTensorStorage::of(std::vector<double>{});
    EXPECT_EQ(host_blocks::cached_bytes(), 0u);
  }
  EXPECT_EQ(host_blocks::cached_bytes(), kBlockCount * sizeof(double));
  const std::vector<double> reused = allocate_values<double>(kBlockCount, TensorDType::F64);
  EXPECT_EQ(reused.data(), block);
  EXPECT_EQ(host_blocks::cached_bytes(), 0u);
  for (const double v : reused) ASSERT_EQ(std::bit_cast<std::uint64_t>(v), 0u);
}

TEST(HostBlockCache, ARequestTakesABlockOnlyWhenItFitsWithinTwiceItsSize) {
  struct Case {
    std::size_t request;
    bool taken;
  };
  const Case cases[] = {
      {kBlockCount * 2, true},       // exactly the block
      {kBlockCount, true},           // half the block
      {kBlockCount - 1, false},      // less than half: the block would be mostly idle
      {kBlockCount * 2 + 1, false},  // larger than the block
  };
  for (const Case& c : cases) {
    host_blocks::release();
    std::vector<double> block;
    block.reserve(kBlockCount * 2);
    const double* address = block.data();
    host_blocks::give(block);
    EXPECT_EQ(block.capacity(), 0u);
    const std::vector<double> out = host_blocks::take(c.request);
    EXPECT_EQ(out.data() == address, c.taken) << "request " << c.request;
    EXPECT_TRUE(out.empty());
  }
  host_blocks::release();
}

// The matrix product takes a cached block with its old contents and overwrites every
// element: a block full of NaNs leaves no trace in the result.
TEST(HostBlockCache, AProductIntoAReusedBlockKeepsItsBits) {
  const Shape lhs_shape{2, 1024, 3};
  const Shape rhs_shape{2, 3, 2048};  // the result: 2 x 1024 x 2048 = kBlockCount elements
  std::vector<double> lhs(2 * 1024 * 3), rhs(2 * 3 * 2048);
  for (std::size_t i = 0; i < lhs.size(); ++i) lhs[i] = static_cast<double>(i % 13) - 6.5;
  for (std::size_t i = 0; i < rhs.size(); ++i) rhs[i] = static_cast<double>(i % 7) * -0.25;
  const DynamicTensor a = *DynamicTensor::make(lhs_shape, lhs);
  const DynamicTensor b = *DynamicTensor::make(rhs_shape, rhs);
  host_blocks::release();
  const DynamicTensor fresh = *a.matmul(b);
  ASSERT_EQ(fresh.size(), kBlockCount);
  const double* block = nullptr;
  {
    const HostTensorStorage stale = filled_storage(kBlockCount, std::numeric_limits<double>::quiet_NaN());
    block = data_of(stale);
  }
  const DynamicTensor reused = *a.matmul(b);
  EXPECT_EQ(data_of(reused.storage), block);
  EXPECT_TRUE(fresh.storage.to_vec() == reused.storage.to_vec());
  host_blocks::release();
}

// Blocks below the large size serve only results written in full (with their old
// contents), never a zeroed value; blocks below the reused size are not kept at all.
TEST(HostBlockCache, SmallBlocksAreNotKept) {
  struct Case {
    std::size_t count;
    bool kept;
  };
  const Case cases[] = {
      {kBlockCount - 1, true},
      {host_blocks::kMinReusedBytes / sizeof(double), true},
      {host_blocks::kMinReusedBytes / sizeof(double) - 1, false},
  };
  for (const Case& c : cases) {
    host_blocks::release();
    std::vector<double> small(c.count, 1.0);
    const double* address = small.data();
    host_blocks::give(small);
    EXPECT_EQ(host_blocks::cached_bytes(), c.kept ? c.count * sizeof(double) : 0u) << c.count;
    EXPECT_EQ(host_blocks::take(c.count).capacity(), 0u) << c.count;
    const std::vector<double> reused = host_blocks::take_for_overwrite(c.count);
    EXPECT_EQ(reused.data() == address && reused.size() == c.count, c.kept) << c.count;
  }
  // The element types are kept apart.
  host_blocks::release();
  std::vector<float> narrow(kBlockCount, 1.0f);
  host_blocks::give(narrow);
  EXPECT_EQ(host_blocks::take_for_overwrite<double>(kBlockCount / 2).capacity(), 0u);
  EXPECT_EQ(host_blocks::take_for_overwrite<float>(kBlockCount).size(), kBlockCount);
  host_blocks::release();
}

TEST(HostBlockCache, HoldsAtMostItsBoundAndLetsTheOldestGoFirst) {
  host_blocks::release();
  const std::size_t limit = host_blocks::limit_bytes();
  // Reserved but never written: no page of these blocks is ever touched.
  const std::size_t count = (limit / 3 + 1) / sizeof(double) + 1;
  std::vector<const double*> addresses;
  for (int i = 0; i < 3; ++i) {
    std::vector<double> block;
    block.reserve(count);
    addresses.push_back(block.data());
    host_blocks::give(block);
    EXPECT_LE(host_blocks::cached_bytes(), limit);
  }
  std::vector<double> too_large;
  too_large.reserve(limit / sizeof(double) + 1);
  host_blocks::give(too_large);
  EXPECT_LE(host_blocks::cached_bytes(), limit);
  // The first block was let go for the third; the two later ones remain.
  const std::vector<double> first = host_blocks::take(count);
  const std::vector<double> second = host_blocks::take(count);
  EXPECT_TRUE((first.data() == addresses[1] && second.data() == addresses[2]) ||
              (first.data() == addresses[2] && second.data() == addresses[1]));
  EXPECT_EQ(host_blocks::take(count).capacity(), 0u);
  EXPECT_EQ(host_blocks::cached_bytes(), 0u);
}

// The smaller pool keeps one block, the one freed last, whatever its size: each block given
// pushes the one before it out to the C library at once, where a result made without
// asking the cache finds it while it is still in the processor's caches.
TEST(HostBlockCache, TheSmallerPoolKeepsOnlyTheBlockFreedLast) {
  const std::size_t smallest = host_blocks::kMinReusedBytes / sizeof(double);
  const std::size_t mebibyte = std::size_t{1} << 17;
  // The element counts of the blocks given, in order.
  const std::vector<std::size_t> cases[] = {
      {mebibyte, mebibyte, mebibyte},
      {kBlockCount / 3 + 1, kBlockCount / 3 + 1},
      {kBlockCount - 1, smallest},
      {smallest, mebibyte, kBlockCount - 1},
  };
  for (const std::vector<std::size_t>& counts : cases) {
    host_blocks::release();
    const double* last = nullptr;
    for (const std::size_t count : counts) {
      // Reserved but never written: no page of these blocks is touched.
      std::vector<double> block;
      block.reserve(count);
      last = block.data();
      host_blocks::give(block);
    }
    const std::size_t count = counts.back();
    EXPECT_EQ(host_blocks::cached_bytes(), count * sizeof(double)) << count;
    EXPECT_EQ(host_blocks::take_for_overwrite(count).data(), last) << count;
    for (const std::size_t earlier : counts) {
      EXPECT_EQ(host_blocks::take_for_overwrite(earlier).capacity(), 0u) << earlier;
    }
  }
  host_blocks::release();
}

TEST(HostBlockCache, AFailedAllocationReleasesTheCacheAndIsTriedOnceMore) {
  for (const bool cached : {true, false}) {
    host_blocks::release();
    if (cached) {
      std::vector<double> block;
      block.reserve(kBlockCount);
      host_blocks::give(block);
    }
    int calls = 0;
    const auto allocate = [&] {
      if (calls++ == 0) throw std::bad_alloc();
      return 3;
    };
    if (cached) {
      EXPECT_EQ(allocating(kBlockCount, TensorDType::F64, allocate), 3);
      EXPECT_EQ(calls, 2);
      EXPECT_EQ(host_blocks::cached_bytes(), 0u);
    } else {
      EXPECT_THROW(allocating(kBlockCount, TensorDType::F64, allocate), AllocationFailure);
      EXPECT_EQ(calls, 1);
    }
  }
}

// Threads make, check and drop large storages of a few sizes at once; every value reads
// back exactly what its own thread wrote and starts from zeros.
TEST(HostBlockCache, ConcurrentUsersNeverSeeEachOthersData) {
  host_blocks::release();
  constexpr int kThreads = 3;
  constexpr int kRounds = 8;
  std::vector<std::thread> threads;
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      std::optional<HostTensorStorage> kept;
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t count = kBlockCount * static_cast<std::size_t>(2 + (round + t) % 2) / 2;
        std::vector<double> values = allocate_values<double>(count, TensorDType::F64);
        for (const double v : values) faults[t] += std::bit_cast<std::uint64_t>(v) != 0;
        const double mark = t * 1000.0 + round;
        for (double& v : values) v = mark;
        HostTensorStorage storage = HostTensorStorage::of(std::move(values));
        if (round % 2 == 0) kept = storage;  // released later, by the next even round
        for (const double v : *storage.f64()) faults[t] += v != mark;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
  EXPECT_LE(host_blocks::cached_bytes(), host_blocks::limit_bytes());
  host_blocks::release();
  EXPECT_EQ(host_blocks::cached_bytes(), 0u);
}

// Polls `cached_bytes()` until it is zero; the time that took, or none after `patience`.
std::optional<std::chrono::steady_clock::duration> wait_until_empty(std::chrono::steady_clock::time_point since,
                                                                     std::chrono::seconds patience) {
  while (host_blocks::cached_bytes() != 0) {
    if (std::chrono::steady_clock::now() > since + patience) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::chrono::steady_clock::now() - since;
}

// A block waits for a new value: a quarter of the hold time later it is still there. With
// no further call, a block nobody takes goes back to the system once it has waited the hold
// time, and not before.
TEST(HostBlockCache, BlocksNobodyTakesGoBackAfterTheHoldTime) {
  host_blocks::release();
  std::vector<double> large, small;
  large.reserve(kBlockCount);
  const double* address = large.data();
  host_blocks::give(large);
  std::this_thread::sleep_for(host_blocks::kHoldTime / 4);
  large = host_blocks::take(kBlockCount);
  EXPECT_EQ(large.data(), address);

  const auto start = std::chrono::steady_clock::now();
  small.reserve(host_blocks::kMinReusedBytes / sizeof(double));
  host_blocks::give(large);
  host_blocks::give(small);
  EXPECT_EQ(host_blocks::cached_bytes(), host_blocks::kMinCachedBytes + host_blocks::kMinReusedBytes);
  const auto waited = wait_until_empty(start, std::chrono::seconds(10));
  ASSERT_TRUE(waited.has_value()) << "blocks still cached after 10 s";
  // A block's time is read from the coarse clock, which lags the precise one by about one of
  // its ticks, and by a little more while the machine is busy (a tick and a third was seen
  // with the test suites running side by side): five ticks of slack.
  timespec tick{};
  ASSERT_EQ(clock_getres(CLOCK_MONOTONIC_COARSE, &tick), 0);
  EXPECT_GE(*waited + 5 * (std::chrono::seconds(tick.tv_sec) + std::chrono::nanoseconds(tick.tv_nsec)),
            host_blocks::kHoldTime);
}

// A child made by fork while blocks are cached starts with none of them, and gives back
// the blocks it caches itself, although the parent's thread that does so is not in it.
TEST(HostBlockCache, AForkedChildStartsEmptyAndGivesItsOwnBlocksBack) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a child forked while other threads run (the expiry thread may).
  GTEST_SKIP() << "a fork with other threads running is not followed by ThreadSanitizer";
#endif
  host_blocks::release();
  std::vector<double> inherited;
  inherited.reserve(kBlockCount);
  host_blocks::give(inherited);
  ASSERT_NE(host_blocks::cached_bytes(), 0u);
  const pid_t child = test_fork::quiet_fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = host_blocks::cached_bytes() == 0 ? 0 : 1;
    std::vector<double> own;
    own.reserve(kBlockCount);
    host_blocks::give(own);
    if (host_blocks::cached_bytes() == 0) status |= 2;
    if (!wait_until_empty(std::chrono::steady_clock::now(), std::chrono::seconds(10))) status |= 4;
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 1: an inherited block was still cached; 2: the child's block was not kept; 4: it was
  // not given back.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  host_blocks::release();
}

// Threads make and drop storages of changing sizes while blocks expire around them, so
// that taking, giving and giving back meet; every value starts from zeros and reads back
// what its own thread wrote, and the cache is empty a hold time after the last of them.
TEST(HostBlockCache, ConcurrentUsersWhileBlocksExpire) {
  host_blocks::release();
  constexpr int kThreads = 3;
  const auto until = std::chrono::steady_clock::now() + host_blocks::kHoldTime * 3 / 2;
  std::vector<std::thread> threads;
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, until, &faults] {
      for (std::size_t round = 0; std::chrono::steady_clock::now() < until; ++round) {
        // Sizes from half a large block to twice one, and a small block, in turn.
        const std::size_t count =
            round % 5 == 4 ? host_blocks::kMinReusedBytes / sizeof(double) : kBlockCount * (2 + round % 4) / 4;
        std::vector<double> values = allocate_values<double>(count, TensorDType::F64);
        for (std::size_t i = 0; i < values.size(); i += 512) faults[t] += std::bit_cast<std::uint64_t>(values[i]) != 0;
        const double mark = t * 1000.0 + static_cast<double>(round);
        for (std::size_t i = 0; i < values.size(); i += 512) values[i] = mark;
        const HostTensorStorage storage = HostTensorStorage::of(std::move(values));
        for (std::size_t i = 0; i < storage.size(); i += 512) faults[t] += (*storage.f64())[i] != mark;
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 7 == 0 ? 150 : 1));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
  EXPECT_TRUE(wait_until_empty(std::chrono::steady_clock::now(), std::chrono::seconds(10)).has_value());
}

}  // namespace host_block_cache_test_local
}  // namespace morvex
