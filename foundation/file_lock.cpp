#include "foundation/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace sonvella {

FileLock::FileLock(const std::filesystem::path& path)
    : path_(path), fd_(files::openFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600)) {}

void FileLock::lock() {
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) files::throwErrno("cannot lock", path_, errno);
  }
  held_ = true;
}

void FileLock::lockShared() {
  while (::flock(fd_.get(), LOCK_SH) != 0) {
    if (errno != EINTR) files::throwErrno("cannot lock", path_, errno);
  }
  held_ = true;
}

bool FileLock::tryLock() {
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return true;
    }
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) files::throwErrno("cannot lock", path_, errno);
  }
}

void FileLock::unlock() {
  if (held_) ::flock(fd_.get(), LOCK_UN);
  held_ = false;
}

}  // namespace sonvella
