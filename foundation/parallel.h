#pragma once
// One way to run independent pieces of work on several threads.
#include <cstddef>
#include <functional>
#include <stop_token>

namespace sonvella {

struct ParallelOptions {
  // At most this many threads (0: no limit); never more than one a usable core or than there are indices.
  std::size_t maxThreads = 0;
  // Ends the loop early: no index is started once a stop is requested, and the loop then throws
  // TaskCancellation (unless a body failed, whose error comes first).
  std::stop_token stop;
  // Run at the start of every thread the loop starts. With it set the calling thread only waits,
  // so whatever it adjusts (a priority, say) never touches the caller's thread.
  std::function<void()> threadStart;
};

// The cores this process may run on (its CPU affinity, as `taskset` sets it), at least 1.
std::size_t usableCores();

// Runs body(i) for every i below `count`. Indices are handed out in order; once a body throws no
// new one is started, and the error of the lowest failing index is rethrown, so the error
// reported is the one a loop in order would have met first.
void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body, const ParallelOptions& options = {});

}  // namespace sonvella
