#pragma once
// Thin POSIX file layer. Failures are std::filesystem::filesystem_error carrying errno.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvella::files {

namespace fs = std::filesystem;

[[noreturn]] void throwErrno(const char* what, const fs::path& path, int error);

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

UniqueFd openFile(const fs::path& path, int flags, mode_t mode = 0);
// A second descriptor of the same open file (close-on-exec); the two share one file position.
UniqueFd duplicate(int fd, const fs::path& pathForErrors);
// The attributes of the file open at `fd`.
struct ::stat statOf(int fd, const fs::path& pathForErrors);
// Opens a regular file for reading without following a final symbolic link and without waiting
// on a named pipe or device; anything but a regular file is refused (ELOOP for a link, EISDIR,
// EINVAL for the other kinds). `size` receives the size seen through the descriptor.
UniqueFd openRegularFile(const fs::path& path, std::uintmax_t* size = nullptr);
void writeAll(int fd, std::string_view bytes, const fs::path& pathForErrors);
void fsyncFd(int fd, const fs::path& pathForErrors);

// Opens the path read-only and flushes it (file or folder) to stable storage.
void syncPath(const fs::path& path);

// Whole file into memory. Callers bound the size first where the file comes from outside.
std::string readFile(const fs::path& path);

// Every entry name of a folder in listing order ("." and ".." left out); empty when the folder
// cannot be listed.
std::vector<std::string> listFolderNames(const fs::path& folder);

// What a folder entry is, links not followed.
enum class EntryKind { folder, regularFile, link, other };
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::other;
};
// The entries of the folder open at `folderFd` in listing order ("." and ".." left out), with
// their kind: from the listing itself where the file system tells it, else one stat each.
// Nothing when the folder cannot be listed.
std::optional<std::vector<FolderEntry>> listFolderAt(int folderFd);
std::optional<std::vector<FolderEntry>> listFolder(const fs::path& folder);

// Opens a folder, for listing it and reading below it by relative names.
UniqueFd openFolder(const fs::path& folder);
// openRegularFile for `relative` below the folder open at `folderFd` (no link followed at the end).
UniqueFd openRegularFileAt(int folderFd, const std::string& relative, std::uintmax_t* size = nullptr);

// Reads from a descriptor until end of file, or stops once more than `limit` bytes are in hand.
std::string readBounded(int fd, const fs::path& pathForErrors, std::uintmax_t limit);

// At most `limit` + 1 bytes of a file opened without following a final symbolic link, so a caller
// that checked the size first still sees a file that grew since.
std::string readFileBounded(const fs::path& path, std::uintmax_t limit);

// Replaces `path` atomically: temporary file in the same folder, write, fsync, rename, fsync of
// the folder. The temporary is removed on failure.
void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode = 0644);

// Lexically normal absolute form of a path, without touching the disk.
fs::path standardize(const fs::path& path);

// mkdir -p with `mode` for every folder it creates; existing folders are left as they are.
void createDirectories(const fs::path& path, mode_t mode);

// True when the item exists without following a final symbolic link.
bool existsNoFollow(const fs::path& path);
// What `path` names, a final symbolic link not followed; nothing when its attributes cannot be
// read (no such item, no permission).
std::optional<EntryKind> kindNoFollow(const fs::path& path);

// What tells a file's contents apart without reading them: a file written to or replaced moves
// at least one of these on (times in nanoseconds).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identityOf(const struct ::stat& st);
// The identity of the file open at `fd`.
FileIdentity descriptorIdentity(int fd, const fs::path& pathForErrors);
// The identity of the regular file at `path` (a link is not followed); nothing for anything else.
std::optional<FileIdentity> regularFileIdentity(const fs::path& path);
std::optional<FileIdentity> regularFileIdentityAt(int folderFd, const std::string& relative);

// The running executable's real location (/proc/self/exe): siblings and resources are found from
// here, never from argv[0], which may be a bare name looked up through PATH or a link.
fs::path currentExecutable();

}  // namespace sonvella::files
