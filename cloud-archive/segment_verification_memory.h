#pragma once
// What a sync remembers of the segment files it verified: per file the digest it computed and the
// file's identity then (device, inode, size, modification and change times in nanoseconds). A
// file whose identity is unchanged is not read again, except in the daily full pass. Any change
// through the file system (rewrite, replacement, truncation, touch) changes the identity, so a
// damaged file is still found at the next sync; only silent media corruption waits for the full
// pass. Kept durably beside "archive-state.json", so a receiver started by a timer benefits too.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/files.h"
#include "foundation/timestamp.h"

namespace sonvella {

class SegmentVerificationMemory {
 public:
  static constexpr std::chrono::hours kFullPassInterval{24};
  static constexpr const char* kFileName = "verified-segments.json";

  using FileIdentity = files::FileIdentity;

  // `root` is the library; the memory file lies in it. Disabled, every digest is computed (and
  // nothing is read or written).
  SegmentVerificationMemory(std::filesystem::path root, bool enabled);

  // Starts a sync: a full pass when the last one is a day old (or never happened).
  void beginPass(Instant now);
  bool fullPass() const { return fullPass_; }

  // The SHA-256 of a segment file; the remembered one while the file's identity is unchanged.
  // In a full pass only what this pass itself took counts. Throws what fileDigest throws.
  std::string digest(const std::filesystem::path& file);

  // A file whose digest was taken as it was written, with its identity as placed: counts as
  // read by this pass.
  void remember(const std::filesystem::path& file, const FileIdentity& identity, const std::string& sha256);

  // Stores what this pass verified (files not seen again are forgotten) and, after a full pass
  // that completed, its time.
  void endPass(bool completed, Instant now);

  // Counters of the current pass, for tests and benchmarks.
  std::size_t hashed() const { return hashed_; }
  std::size_t remembered() const { return remembered_; }

 private:
  struct Entry {
    std::string sha256;
    FileIdentity identity;
  };
  std::string key(const std::filesystem::path& file) const;
  void load();

  std::filesystem::path root_;
  std::filesystem::path file_;
  bool enabled_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> seen_;
  std::set<std::string> takenThisPass_;
  std::optional<std::string> lastFullPassAt_;
  bool fullPass_ = true;
  std::size_t hashed_ = 0;
  std::size_t remembered_ = 0;
};

}  // namespace sonvella
