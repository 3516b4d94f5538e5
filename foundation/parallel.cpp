/*
 * Spreads a loop over threads that draw indices from one shared counter until it runs out, a body
 * throws or a stop is requested. Errors are kept by index and looked at only after the helper
 * threads have joined.
 */
#include "foundation/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "foundation/cancellation.h"

namespace sonvella {

std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body, const ParallelOptions& options) {
  if (count == 0) return;
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> ran{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // An index handed out after a failure could only fail later in order than it.
    while (!failed && !options.stop.stop_requested()) {
      // Each index goes to exactly one thread, so failures[i] has a single writer and needs no
      // lock.
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        body(i);
        ++ran;
      } catch (...) {
        failures[i] = std::current_exception();
        failed = true;
      }
    }
  };
  std::size_t threads = std::min(usableCores(), count);
  if (options.maxThreads) threads = std::min(threads, options.maxThreads);
  {
    std::vector<std::jthread> helpers;
    // The caller counts as one thread unless threadStart is set: 8 cores and 3 indices give 3
    // threads, 2 of them helpers.
    const std::size_t started = options.threadStart ? threads : threads - 1;
    for (std::size_t t = 0; t < started; ++t)
      helpers.emplace_back([&] {
        if (options.threadStart) options.threadStart();
        work();
      });
    if (!options.threadStart) work();
  }
  // The jthreads joined at the end of the block above, so these reads race with nothing.
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  // Only a stop leaves indices unrun without a failure.
  if (ran < count) throw TaskCancellation();
}

}  // namespace sonvella
