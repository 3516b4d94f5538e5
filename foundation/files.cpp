#include "foundation/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "foundation/uuid.h"

namespace sonvella::files {

void throwErrno(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd openFile(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throwErrno("cannot open", path, errno);
  return UniqueFd(fd);
}

struct ::stat statOf(int fd, const fs::path& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throwErrno("cannot read attributes", path, errno);
  return st;
}

UniqueFd openRegularFile(const fs::path& path, std::uintmax_t* size) {
  UniqueFd fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  const struct stat st = statOf(fd.get(), path);
  if (S_ISDIR(st.st_mode)) throwErrno("not a regular file", path, EISDIR);
  if (!S_ISREG(st.st_mode)) throwErrno("not a regular file", path, EINVAL);
  if (size) *size = static_cast<std::uintmax_t>(st.st_size);
  return fd;
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fsyncFd(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) throwErrno("cannot flush", path, errno);
}

void syncPath(const fs::path& path) {
  UniqueFd fd = openFile(path, O_RDONLY);
  fsyncFd(fd.get(), path);
}

std::string readBounded(int fd, const fs::path& path, std::uintmax_t limit) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<size_t>(std::min<std::uintmax_t>(static_cast<std::uintmax_t>(st.st_size), limit)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) break;
  }
  return out;
}

std::string readFile(const fs::path& path) {
  UniqueFd fd = openFile(path, O_RDONLY);
  return readBounded(fd.get(), path, std::numeric_limits<std::uintmax_t>::max());
}

std::vector<std::string> listFolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

namespace {

EntryKind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISREG(mode)) return EntryKind::regularFile;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

}  // namespace

std::optional<EntryKind> kindNoFollow(const fs::path& path) {
  struct ::stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return kindOf(st.st_mode);
}

UniqueFd duplicate(int fd, const fs::path& pathForErrors) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) throwErrno("cannot duplicate the descriptor of", pathForErrors, errno);
  return copy;
}

std::optional<std::vector<FolderEntry>> listFolderAt(int folderFd) {
  // The stream owns its descriptor: a copy, so the caller's stays open.
  int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!dir) {
    if (copy >= 0) ::close(copy);
    return std::nullopt;
  }
  std::vector<FolderEntry> entries;
  while (dirent* item = ::readdir(dir)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind;
    switch (item->d_type) {
      case DT_DIR: kind = EntryKind::folder; break;
      case DT_REG: kind = EntryKind::regularFile; break;
      case DT_LNK: kind = EntryKind::link; break;
      case DT_UNKNOWN: {
        struct stat st{};
        kind = ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? kindOf(st.st_mode) : EntryKind::other;
        break;
      }
      default: kind = EntryKind::other;
    }
    entries.push_back({std::move(name), kind});
  }
  ::closedir(dir);
  return entries;
}

std::optional<std::vector<FolderEntry>> listFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  return listFolderAt(fd);
}

UniqueFd openFolder(const fs::path& folder) { return openFile(folder, O_RDONLY | O_DIRECTORY); }

UniqueFd openRegularFileAt(int folderFd, const std::string& relative, std::uintmax_t* size) {
  int fd;
  do {
    fd = ::openat(folderFd, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throwErrno("cannot open", relative, errno);
  UniqueFd owned(fd);
  const struct stat st = statOf(fd, relative);
  if (S_ISDIR(st.st_mode)) throwErrno("not a regular file", relative, EISDIR);
  if (!S_ISREG(st.st_mode)) throwErrno("not a regular file", relative, EINVAL);
  if (size) *size = static_cast<std::uintmax_t>(st.st_size);
  return owned;
}

std::string readFileBounded(const fs::path& path, std::uintmax_t limit) {
  UniqueFd fd = openFile(path, O_RDONLY | O_NOFOLLOW);
  return readBounded(fd.get(), path, limit);
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // A fixed-length name: one derived from the target would not fit beside a 255-byte name.
  fs::path temporary = folder / (".tmp-" + makeUUID());
  try {
    {
      UniqueFd fd = openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      writeAll(fd.get(), bytes, temporary);
      fsyncFd(fd.get(), temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno("cannot rename", path, errno);
    syncPath(folder);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

fs::path currentExecutable() { return fs::read_symlink("/proc/self/exe"); }

fs::path standardize(const fs::path& path) {
  fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  fs::path normal = absolute.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

void createDirectories(const fs::path& path, mode_t mode) {
  fs::path current;
  for (const auto& part : standardize(path)) {
    current /= part;
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) throwErrno("cannot create folder", current, errno);
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throwErrno("cannot create folder", path, errno);
  if (!S_ISDIR(st.st_mode)) throwErrno("cannot create folder", path, ENOTDIR);
}

FileIdentity identityOf(const struct ::stat& st) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

FileIdentity descriptorIdentity(int fd, const fs::path& path) { return identityOf(statOf(fd, path)); }

std::optional<FileIdentity> regularFileIdentity(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identityOf(st);
}

std::optional<FileIdentity> regularFileIdentityAt(int folderFd, const std::string& relative) {
  struct stat st{};
  if (::fstatat(folderFd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identityOf(st);
}

bool existsNoFollow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace sonvella::files
