/*
 * Keeps one web sign-in token in a small JSON file private to its owner. Reading opens the file
 * once and checks type, owner, mode and size on that descriptor before parsing; writing requires a
 * private folder and then replaces the file atomically. Both directions apply the same test to the
 * token's form. Neither they nor removal take the lock, so a caller that needs several steps to be
 * exclusive must hold it around them.
 */
#include "platform/cloud/web_auth_token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "platform/cloud/cloud_database.h"

namespace sonvella::cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kTokenFileLimit = 16 * 1024;

[[noreturn]] void refuse(const fs::path& file, const std::string& why) {
  throw CloudError(CloudErrorKind::configuration, "the stored sign-in file " + file.string() + " " + why + "; refused");
}

}  // namespace

// Accepts 1 to 4096 bytes of visible ASCII; a space (0x20), a line break, DEL (0x7f) or any
// non-ASCII byte fails.
bool isPlausibleWebAuthToken(const std::string& text) {
  if (text.empty() || text.size() > 4096) return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

WebAuthTokenStore::WebAuthTokenStore(fs::path file) : file_(files::standardize(file)) {}

fs::path WebAuthTokenStore::defaultFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is ignored and HOME is tried instead, so the result never depends on
  // the working directory.
  if (config && *config == '/') return fs::path(config) / "sonvella" / "cloudkit";
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') throw CloudError(CloudErrorKind::configuration, "no home folder for the sign-in file");
  return fs::path(home) / ".config" / "sonvella" / "cloudkit";
}

fs::path WebAuthTokenStore::defaultFile(const std::string& containerID) {
  if (!isValidRecordName(containerID))
    throw CloudError(CloudErrorKind::configuration, "the container identifier \"" + containerID + "\" is not valid");
  return defaultFolder() / (containerID + ".token");
}

std::optional<WebAuthToken> WebAuthTokenStore::read() const {
  // O_NOFOLLOW turns a link in the last path component into ELOOP. O_NONBLOCK keeps a FIFO from
  // stalling the open until a writer appears, so the type check below can refuse it.
  int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) refuse(file_, "is a symbolic link");
    files::throwErrno("cannot open", file_, errno);
  }
  files::UniqueFd owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) files::throwErrno("cannot inspect", file_, errno);
  if (!S_ISREG(info.st_mode)) refuse(file_, "is not a regular file");
  if (info.st_uid != ::geteuid()) refuse(file_, "belongs to another user");
  // Any group or other bit refuses the file: 0600 passes, 0640 leaves 040 and fails.
  if (info.st_mode & 077) refuse(file_, "can be read by other users");
  if (static_cast<std::uintmax_t>(info.st_size) > kTokenFileLimit) refuse(file_, "is too large");
  // Read through the descriptor just checked, so the file read is the file inspected.
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::throwErrno("cannot read", file_, errno);
    // The file shrank after fstat; the resize below drops the unread zero bytes.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  try {
    nlohmann::json json = expectObject(parseJson(text), "sign-in file");
    WebAuthToken token{required<std::string>(json, "ckWebAuthToken"), optional<bool>(json, "proven").value_or(false)};
    if (!isPlausibleWebAuthToken(token.value)) refuse(file_, "holds no valid token");
    return token;
  } catch (const JsonDecodingError&) {
    refuse(file_, "is malformed");
  }
}

void WebAuthTokenStore::write(const WebAuthToken& token) {
  if (!isPlausibleWebAuthToken(token.value))
    throw CloudError(CloudErrorKind::invalidResponse, "the sign-in token has an impossible form; not stored");
  fs::path folder = file_.parent_path();
  files::createDirectories(folder, 0700);
  struct stat info {};
  // lstat does not follow a link, so a folder that is itself a symbolic link fails the directory
  // test.
  if (::lstat(folder.c_str(), &info) != 0) files::throwErrno("cannot inspect", folder, errno);
  if (!S_ISDIR(info.st_mode)) refuse(folder, "is not a folder");
  if (info.st_mode & 077) refuse(folder, "can be read by other users");
  nlohmann::json json = {{"ckWebAuthToken", token.value}, {"proven", token.proven}};
  files::writeFileAtomically(file_, writeJson(json), 0600);
}

void WebAuthTokenStore::remove() {
  // A file already gone counts as removed, so repeated calls succeed.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) files::throwErrno("cannot remove", file_, errno);
}

FileLock& WebAuthTokenStore::lock() {
  if (!lock_) {
    files::createDirectories(file_.parent_path(), 0700);
    // The lock is a separate file because remove() unlinks the token file, and a lock held on that
    // would not exclude whoever opens its successor.
    lock_.emplace(fs::path(file_.string() + ".lock"));
  }
  return *lock_;
}

}  // namespace sonvella::cloud
