#pragma once
// Advisory whole-file locks (flock). The lock file is opened read-write, created 0600, never
// through a symbolic link, and never deleted, so every process locks the same inode.
#include <filesystem>

#include "foundation/files.h"

namespace sonvella {

class FileLock {
 public:
  // Opens (creating if needed) the lock file; throws filesystem_error, ELOOP for a symlink.
  explicit FileLock(const std::filesystem::path& path);
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

  // Blocks until the lock is held.
  void lock();
  // Blocks until a shared lock is held: many may hold it, and an exclusive tryLock then fails.
  void lockShared();
  // False at once when another open file description holds it.
  bool tryLock();
  void unlock();
  bool held() const { return held_; }

 private:
  std::filesystem::path path_;
  files::UniqueFd fd_;
  bool held_ = false;
};

// Holds a FileLock for one scope.
class FileLockGuard {
 public:
  explicit FileLockGuard(FileLock& lock) : lock_(lock) { lock_.lock(); }
  ~FileLockGuard() { lock_.unlock(); }
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;

 private:
  FileLock& lock_;
};

}  // namespace sonvella
