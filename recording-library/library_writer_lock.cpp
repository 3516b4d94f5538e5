#include "recording-library/library_writer_lock.h"

#include "recording-library/phone_store.h"

namespace sonvella {

const char* LibraryBusyError::what() const noexcept { return "另一个程序正在写入这个录音库，请稍后重试"; }

namespace {

FileLock openLockFile(const std::filesystem::path& root) {
  makeLibraryDirectory(root);
  return FileLock(root / LibraryWriterLock::kFileName);
}

}  // namespace

LibraryWriterLock::LibraryWriterLock(const std::filesystem::path& root) : lock_(openLockFile(root)) {
  if (!lock_.tryLock()) throw LibraryBusyError();
}

}  // namespace sonvella
