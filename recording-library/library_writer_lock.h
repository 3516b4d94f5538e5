#pragma once
// One writing process per library. The store's own lock is per process; the desktop app (for its
// whole life) and each writing command of sonvella-library hold this exclusive advisory lock on
// "writer.lock" at the library root. Readers take no lock. The lock file also records whether
// its last holder let go normally.
#include <exception>
#include <filesystem>

#include "foundation/file_lock.h"
#include "foundation/files.h"

namespace sonvella {

// Another process is writing the library. Temporary: the same command may succeed later.
class LibraryBusyError : public std::exception {
 public:
  const char* what() const noexcept override;
};

class LibraryWriterLock {
 public:
  static constexpr const char* kFileName = "writer.lock";

  // Creates the library folder if needed and takes the lock without waiting. The lock file is
  // created 0600, never opened through a symbolic link and never deleted. Throws
  // LibraryBusyError when another process holds it, filesystem_error when it cannot be opened.
  explicit LibraryWriterLock(const std::filesystem::path& root);
  ~LibraryWriterLock();
  LibraryWriterLock(const LibraryWriterLock&) = delete;
  LibraryWriterLock& operator=(const LibraryWriterLock&) = delete;

  // Whether this process holds the lock of the library at `root`.
  static bool isHeldHere(const std::filesystem::path& root);
  // True once per lock when this process holds it and the previous writer did not let go
  // normally (it was killed, or it predates this record, or the library is new): then, and only
  // then, the store walks the library to remove what was left and tighten modes. No other
  // writer can be using those files.
  static bool takeCleanupTurn(const std::filesystem::path& root);

 private:
  FileLock lock_;
  std::filesystem::path root_;
  files::UniqueFd state_;  // the lock file again, for the "ended cleanly" record
};

}  // namespace sonvella
