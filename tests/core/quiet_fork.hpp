// `fork` for the tests of forked children, safe under AddressSanitizer.
//
// This compiler's AddressSanitizer replaces the allocator and takes none of its locks
// across `fork`: a child forked while another thread is inside it (a thread freeing the
// blocks of an expired cache, or one starting or ending) inherits a held lock and waits for
// ever at its first allocation or free. There, `quiet_fork` first waits (up to ten seconds)
// until every other thread of the process sleeps in the kernel, read twice a few
// milliseconds apart from /proc. Elsewhere the C library's allocator is safe across `fork`,
// and `quiet_fork` forks at once, as the library's callers do. A test whose own thread runs
// without pause through the fork (and allocates nothing meanwhile) names it as `busy`: it
// is not waited for.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

namespace morvex::test_fork {

#if defined(__SANITIZE_ADDRESS__)
// Whether every thread of the process but the caller and `busy` is asleep in the kernel
// (state S).
inline bool other_threads_sleep(pid_t busy) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return true;
  const std::string self = std::to_string(gettid());
  bool quiet = true;
  while (const dirent* entry = readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self || tid == std::to_string(busy)) continue;
    std::FILE* stat = std::fopen(("/proc/self/task/" + tid + "/stat").c_str(), "r");
    if (stat == nullptr) continue;  // the thread has ended
    char line[512] = {};
    const std::size_t read = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    // The state follows the command's closing parenthesis and a space.
    const std::string text(line, read);
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'S') quiet = false;
  }
  closedir(tasks);
  return quiet;
}
#endif

inline pid_t quiet_fork([[maybe_unused]] pid_t busy = 0) {
#if defined(__SANITIZE_ADDRESS__)
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (other_threads_sleep(busy)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (other_threads_sleep(busy)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#endif
  return fork();
}

}  // namespace morvex::test_fork
