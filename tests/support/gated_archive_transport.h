/*
 * Wraps another transport and forwards every call to it, but the one call chosen at construction
 * first goes through pass(), where it may block. A test calls close() before starting the work,
 * waitUntilHeld() to learn that a pass has arrived, and then open() or a stop request to release
 * it. The flags and the counter are shared by the test and the working threads under one mutex.
 * One condition variable carries news both ways: arrival to the test, opening to the held pass.
 */
#pragma once
// The archive's real transport with a gate in front of one cloud call: a closed gate holds every
// pass that reaches that call until the test opens it (or the pass is stopped), so work caught
// midway waits at a known point instead of being raced with timers.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud-archive/archive_transport.h"
#include "foundation/cancellation.h"

namespace sonvella::testing {

class GatedArchiveTransport : public RecordingArchiveTransport {
 public:
  enum class GateAt { accountIdentifier, fetchChanges };

  GatedArchiveTransport(std::shared_ptr<RecordingArchiveTransport> inner, GateAt at)
      : inner_(std::move(inner)), at_(at) {}

  // Wakes nobody, since no one waits for the gate to close. A held pass that has not yet woken
  // after open() stays held if this runs first, because it reads open_ afresh.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Passes that have reached the gate, held or not.
  int arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  bool waitingAtGate() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Blocks without a time limit, and an open gate never satisfies it: pass() then sets and clears
  // waiting_ without giving up the mutex in between.
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_; });
  }

  std::string accountIdentifier(std::stop_token stop) override {
    if (at_ == GateAt::accountIdentifier) pass(stop);
    return inner_->accountIdentifier(stop);
  }
  void prepare(std::stop_token stop) override { inner_->prepare(stop); }
  void uploadSegment(std::string_view id, const LocalSegment& segment, const std::filesystem::path& file,
                     std::stop_token stop) override {
    inner_->uploadSegment(id, segment, file, stop);
  }
  void uploadRecording(const ArchiveRecording& recording, std::stop_token stop) override {
    inner_->uploadRecording(recording, stop);
  }
  ArchiveChangePage fetchChanges(const std::optional<std::string>& token, std::stop_token stop) override {
    if (at_ == GateAt::fetchChanges) pass(stop);
    return inner_->fetchChanges(token, stop);
  }
  std::optional<ArchiveRecording> fetchRecording(std::string_view id, std::stop_token stop) override {
    return inner_->fetchRecording(id, stop);
  }
  void expectSegments(std::string_view id, const std::vector<LocalSegment>& segments, std::stop_token stop) override {
    inner_->expectSegments(id, segments, stop);
  }
  IncomingSegmentFile downloadSegment(std::string_view id, const LocalSegment& segment,
                                      std::stop_token stop) override {
    return inner_->downloadSegment(id, segment, stop);
  }
  void uploadDeletion(const ArchiveDeletion& deletion, std::stop_token stop) override {
    inner_->uploadDeletion(deletion, stop);
  }
  std::optional<ArchiveDeletion> fetchDeletion(std::string_view id, std::stop_token stop) override {
    return inner_->fetchDeletion(id, stop);
  }

 private:
  void pass(const std::stop_token& stop) {
    {
      std::unique_lock lock(mutex_);
      ++arrivals_;
      waiting_ = true;
      // Held passes wait on this same variable, so notify_one could wake one of them instead of
      // the test.
      changed_.notify_all();
      // The stop token overload, which std::condition_variable lacks, also returns on a stop
      // request while the gate is still closed.
      changed_.wait(lock, stop, [&] { return open_; });
      waiting_ = false;
    }
    // Outside the lock, and also reached through an open gate, so a stopped pass ends here before
    // the inner call.
    throwIfStopped(stop);
  }

  std::shared_ptr<RecordingArchiveTransport> inner_;
  GateAt at_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool open_ = true;
  bool waiting_ = false;
  int arrivals_ = 0;
};

}  // namespace sonvella::testing
