/*
 * Checks the promises of parallelFor that depend on thread timing: one run for each index, which
 * error wins, early stop, and which threads do the work. The bodies share atomics with the test,
 * since they run concurrently.
 */
#include "foundation/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/cancellation.h"

namespace sonvella {
namespace {

ParallelOptions upTo(std::size_t threads) {
  ParallelOptions options;
  options.maxThreads = threads;
  return options;
}

TEST(ParallelFor, RunsEveryIndexOnce) {
  std::vector<std::atomic<int>> runs(1000);
  parallelFor(runs.size(), [&](std::size_t i) { ++runs[i]; }, upTo(4));
  for (const auto& r : runs) EXPECT_EQ(r, 1);
}

TEST(ParallelFor, TheLowestFailingIndexIsReported) {
  // Index 7 fails only once 90 has failed, so a loop that reported the first failure in time
  // would name 90.
  std::atomic<bool> lateFailed{false};
  try {
    parallelFor(100, [&](std::size_t i) {
      if (i == 90) {
        lateFailed = true;
        throw std::runtime_error("90");
      }
      // Index 7 is handed out before 90, so it is already running when 90 fails and its error is
      // still recorded.
      if (i == 7) {
        while (!lateFailed) std::this_thread::yield();
        throw std::runtime_error("7");
      }
    }, upTo(4));
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "7");
  }
}

TEST(ParallelFor, AStopEndsTheLoop) {
  std::stop_source source;
  std::atomic<std::size_t> started{0};
  ParallelOptions options = upTo(3);
  options.stop = source.get_token();
  EXPECT_THROW(parallelFor(100000, [&](std::size_t) {
    // The atomic increment returns 10 to one call only, so the stop is requested once, from inside
    // a body.
    if (++started == 10) source.request_stop();
  }, options), TaskCancellation);
  EXPECT_LT(started, 100000u);
}

TEST(ParallelFor, ThreadStartRunsOnTheLoopsOwnThreadsOnly) {
  const auto caller = std::this_thread::get_id();
  std::atomic<int> onCaller{0};
  std::atomic<int> starts{0};
  ParallelOptions options = upTo(2);
  options.threadStart = [&] { ++starts; };
  parallelFor(64, [&](std::size_t) {
    if (std::this_thread::get_id() == caller) ++onCaller;
  }, options);
  // With threadStart set the caller only waits for its helpers, so no body may see the caller's
  // id.
  EXPECT_EQ(onCaller, 0);
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace sonvella
