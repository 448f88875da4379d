// PoisonMutex: exclusive access, poisoning by an exception that leaves a critical
// section, and no poisoning by exceptions that do not.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "support/poison_mutex.hpp"

namespace morvex {
namespace poison_mutex_test_local {

constexpr const char* kPoisoned = "tensor trace graph lock is poisoned";

TEST(PoisonMutex, WithRunsUnderTheLockAndFlattensResults) {
  PoisonMutex<std::vector<int>> values(kPoisoned, 2, 5);
  EXPECT_EQ(values.with([](std::vector<int>& v) { return v.size(); }), 2u);
  EXPECT_TRUE(values.with([](std::vector<int>& v) { v.push_back(7); }));
  const Result<int> last = values.with([](std::vector<int>& v) -> Result<int> {
    if (v.empty()) return fail("empty");
    return v.back();
  });
  EXPECT_EQ(last, 7);
  const Result<int> refused = values.with([](std::vector<int>&) -> Result<int> { return fail("no"); });
  EXPECT_EQ(refused.error(), "no");
  EXPECT_FALSE(values.poisoned());
}

TEST(PoisonMutex, ExceptionLeavingTheCriticalSectionPoisons) {
  PoisonMutex<int> through_with(kPoisoned, 1);
  EXPECT_THROW(through_with.with([](int& v) {
    v = 2;
    throw std::runtime_error("interrupted");
  }), std::runtime_error);

  PoisonMutex<int> through_guard(kPoisoned, 1);
  try {
    auto guard = through_guard.lock();
    ASSERT_TRUE(guard);
    auto moved = std::move(*guard);  // the guard that unwinds is a moved-to one
    *moved = 2;
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }

  for (PoisonMutex<int>* mutex : {&through_with, &through_guard}) {
    EXPECT_TRUE(mutex->poisoned());
    EXPECT_EQ(mutex->lock().error(), kPoisoned);
    EXPECT_EQ(mutex->with([](int& v) { return v; }).error(), kPoisoned);
  }
}

// Takes and releases the lock while unwinding from an exception thrown elsewhere.
struct LocksWhileUnwinding {
  PoisonMutex<int>& mutex;
  ~LocksWhileUnwinding() {
    auto guard = mutex.lock();
    if (guard) **guard += 1;
  }
};

TEST(PoisonMutex, ExceptionsOutsideTheCriticalSectionDoNotPoison) {
  PoisonMutex<int> mutex(kPoisoned, 0);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    try {
      throw std::runtime_error("caught inside");
    } catch (const std::runtime_error&) {
    }
  }
  try {
    { auto guard = mutex.lock(); }
    throw std::runtime_error("after release");
  } catch (const std::runtime_error&) {
  }
  try {
    LocksWhileUnwinding locker{mutex};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.poisoned());
  EXPECT_EQ(mutex.with([](int& v) { return v; }), 1);
}

TEST(PoisonMutex, SerialisesThreads) {
  PoisonMutex<long> counter(kPoisoned, 0L);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // A read-modify-write in two steps: lost updates show if the lock does not hold.
        ASSERT_TRUE(counter.with([](long& v) {
          const long seen = v;
          v = seen + 1;
        }));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.with([](long& v) { return v; }), 80000);
}

}  // namespace poison_mutex_test_local
}  // namespace morvex
