#pragma once
// One writing process per library. The store's own lock is per process; the desktop app (for its
// whole life) and each writing command of sonvella-library hold this exclusive advisory lock on
// "writer.lock" at the library root. Readers take no lock.
#include <exception>
#include <filesystem>

#include "foundation/file_lock.h"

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

  // Whether this process holds the lock of the library at `root`: only then may it remove what
  // an interrupted writer left, since no other writer can be using those files.
  static bool isHeldHere(const std::filesystem::path& root);

 private:
  FileLock lock_;
  std::filesystem::path root_;
};

}  // namespace sonvella
