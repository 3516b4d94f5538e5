#include "recording-library/pending_export.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "foundation/timestamp.h"
#include "foundation/uuid.h"
#include "recording-library/phone_store.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "pending-";
constexpr std::string_view kSuffix = ".m4a";

std::string newPendingName() { return std::string(kPrefix) + toUpperASCII(makeUUID()) + std::string(kSuffix); }

// The errors of a file system (or kernel) that has no unnamed files; any other error is real.
bool lacksUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// Removes the pending files in `folder` that no export holds: what a killed export left on a file
// system without unnamed files, or between linking its file and renaming it. Only this user's
// files that changed before `began` are candidates, and each only once its lock is free, so the
// file of an export that runs now is never touched. Failures are ignored: this is tidying.
void removeStalePendingFiles(const fs::path& folder, std::int64_t beganNs) {
  for (const auto& name : files::listFolderNames(folder)) {
    if (!isPendingExportName(name)) continue;
    const fs::path item = folder / name;
    struct stat seen{};
    if (::lstat(item.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid() ||
        files::identityOf(seen).changedNs > beganNs)
      continue;
    files::UniqueFd fd;
    try {
      fd = files::openRegularFile(item);
      const files::FileIdentity opened = files::descriptorIdentity(fd.get(), item);
      if (opened.device != static_cast<std::uint64_t>(seen.st_dev) || opened.inode != static_cast<std::uint64_t>(seen.st_ino))
        continue;
    } catch (const std::exception&) {
      continue;  // gone or replaced since: not this tidying's to remove
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its export is still running
    ::unlink(item.c_str());
  }
}

// Whether `path` still names the file open as `fd`.
bool stillNamed(const fs::path& path, int fd) {
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0) return false;
  const files::FileIdentity open = files::descriptorIdentity(fd, path);
  return open.device == static_cast<std::uint64_t>(named.st_dev) && open.inode == static_cast<std::uint64_t>(named.st_ino);
}

[[noreturn]] void throwWriteError(const fs::path& from, const fs::path& to, int error) {
  throw fs::filesystem_error("cannot write the exported file", from, to, std::error_code(error, std::generic_category()));
}

}  // namespace

bool isPendingExportName(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view uuid = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return parseUUID(uuid) && toUpperASCII(std::string(uuid)) == uuid;
}

PendingExport::PendingExport(const fs::path& folder, mode_t mode, Kind kind) : folder_(folder) {
  removeStalePendingFiles(folder, std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());

  if (kind == Kind::unnamedWhereSupported) {
    try {
      fd_ = files::openFile(folder, O_TMPFILE | O_RDWR, mode);
      // Locked like a named one, for the moment between linking it in and renaming it.
      ::flock(fd_.get(), LOCK_EX);
      return;
    } catch (const fs::filesystem_error& error) {
      if (!lacksUnnamedFiles(error.code().value()))
        files::throwErrno("cannot create the export file", folder, error.code().value());
    }
  }
  // A tidying export elsewhere may take the lock of a new file before its owner does and remove
  // it; the owner then sees its name gone and starts again under a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const fs::path path = folder / newPendingName();
    files::UniqueFd fd = files::openFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (::flock(fd.get(), LOCK_EX) == 0 && stillNamed(path, fd.get())) {
      fd_ = std::move(fd);
      path_ = path;
      return;
    }
    ::unlink(path.c_str());
  }
  files::throwErrno("cannot create the export file", folder, EAGAIN);
}

PendingExport::~PendingExport() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

files::UniqueFd PendingExport::descriptor() const {
  files::UniqueFd copy = files::duplicate(fd_.get(), folder_);
  // Duplicates share one position: the one handed out starts at the beginning.
  if (::lseek(copy.get(), 0, SEEK_SET) != 0) files::throwErrno("cannot open the export file", folder_, errno);
  return copy;
}

void PendingExport::sync() const { files::fsyncFd(fd_.get(), path_.empty() ? folder_ : path_); }

void PendingExport::placeAt(const fs::path& target) {
  if (path_.empty()) {
    // An unnamed file can only be linked, which never replaces: it gets a pending name first,
    // for as short a time as two calls take.
    const fs::path path = folder_ / newPendingName();
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
      throwWriteError(path, target, errno);
    path_ = path;
  }
  excludeFromBackup(path_);
  if (::rename(path_.c_str(), target.c_str()) != 0) throwWriteError(path_, target, errno);
  path_.clear();
}

}  // namespace sonvella
