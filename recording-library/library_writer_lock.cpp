#include "recording-library/library_writer_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>

#include "foundation/files.h"
#include "recording-library/phone_store.h"

namespace sonvella {

const char* LibraryBusyError::what() const noexcept { return "另一个程序正在写入这个录音库，请稍后重试"; }

namespace {

FileLock openLockFile(const std::filesystem::path& root) {
  makeLibraryDirectory(root);
  return FileLock(root / LibraryWriterLock::kFileName);
}

// The libraries whose writer lock this process holds, each with whether the store still has to
// clean up after the previous writer.
std::mutex heldMutex;
std::map<std::filesystem::path, bool>& held() {
  static std::map<std::filesystem::path, bool> roots;
  return roots;
}

// What a writer leaves in the lock file when it lets go normally. A writer that was killed leaves
// the file empty, as it emptied it when it took the lock.
constexpr std::string_view kEndedCleanly = "ended cleanly\n";

}  // namespace

LibraryWriterLock::LibraryWriterLock(const std::filesystem::path& root)
    : lock_(openLockFile(root)), root_(files::standardize(root)) {
  if (!lock_.tryLock()) throw LibraryBusyError();
  // The lock is ours, so the file's content is ours too.
  state_ = files::openFile(root_ / kFileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  char text[32];
  ssize_t n = ::pread(state_.get(), text, sizeof text, 0);
  const bool previousEndedCleanly = n == static_cast<ssize_t>(kEndedCleanly.size()) &&
                                    std::string_view(text, static_cast<size_t>(n)) == kEndedCleanly;
  if (::ftruncate(state_.get(), 0) != 0) files::throwErrno("cannot write", root_ / kFileName, errno);
  std::lock_guard guard(heldMutex);
  held()[root_] = !previousEndedCleanly;
}

LibraryWriterLock::~LibraryWriterLock() {
  {
    std::lock_guard guard(heldMutex);
    held().erase(root_);
  }
  // Not flushed: lost in a crash, the file reads as a killed writer's, and the next one cleans.
  if (::pwrite(state_.get(), kEndedCleanly.data(), kEndedCleanly.size(), 0) < 0) {
    // The next writer cleans up; nothing else depends on it.
  }
}

bool LibraryWriterLock::isHeldHere(const std::filesystem::path& root) {
  std::lock_guard guard(heldMutex);
  return held().contains(files::standardize(root));
}

bool LibraryWriterLock::takeCleanupTurn(const std::filesystem::path& root) {
  std::lock_guard guard(heldMutex);
  auto it = held().find(files::standardize(root));
  if (it == held().end() || !it->second) return false;
  it->second = false;
  return true;
}

}  // namespace sonvella
