#include "recording-library/library_writer_lock.h"

#include <mutex>
#include <set>

#include "foundation/files.h"
#include "recording-library/phone_store.h"

namespace sonvella {

const char* LibraryBusyError::what() const noexcept { return "另一个程序正在写入这个录音库，请稍后重试"; }

namespace {

FileLock openLockFile(const std::filesystem::path& root) {
  makeLibraryDirectory(root);
  return FileLock(root / LibraryWriterLock::kFileName);
}

// The libraries whose writer lock this process holds.
std::mutex heldMutex;
std::multiset<std::filesystem::path>& held() {
  static std::multiset<std::filesystem::path> roots;
  return roots;
}

}  // namespace

LibraryWriterLock::LibraryWriterLock(const std::filesystem::path& root)
    : lock_(openLockFile(root)), root_(files::standardize(root)) {
  if (!lock_.tryLock()) throw LibraryBusyError();
  std::lock_guard guard(heldMutex);
  held().insert(root_);
}

LibraryWriterLock::~LibraryWriterLock() {
  std::lock_guard guard(heldMutex);
  held().erase(held().find(root_));
}

bool LibraryWriterLock::isHeldHere(const std::filesystem::path& root) {
  std::lock_guard guard(heldMutex);
  return held().contains(files::standardize(root));
}

}  // namespace sonvella
