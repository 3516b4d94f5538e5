#include "agent-bridge/bridge_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent-bridge/bridge_error.h"
#include "foundation/files.h"
#include "foundation/uuid.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void unsafe() { throw BridgeError(BridgeError::Case::unsafePath); }

// Resolves every symbolic link of the existing leading part and appends the rest lexically,
// like resolving a URL's symlinks on a path that may not fully exist.
fs::path resolveSymlinks(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) unsafe();
  return resolved;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

fs::path containedFileURL(std::string_view relativePath, const fs::path& root, bool mustExist) {
  if (relativePath.empty() || relativePath.front() == '/') unsafe();
  if (relativePath.find('\\') != std::string_view::npos) unsafe();
  size_t start = 0;
  for (;;) {
    size_t slash = relativePath.find('/', start);
    std::string_view piece = relativePath.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece.empty() || piece == "." || piece == "..") unsafe();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  fs::path base = resolveSymlinks(files::standardize(root));
  fs::path candidate = base / fs::path(std::string(relativePath));
  fs::path resolved = files::standardize(resolveSymlinks(candidate));
  std::string baseText = base.string();
  if (baseText != "/") baseText += "/";
  if (!startsWith(resolved.string(), baseText)) unsafe();
  if (resolved != files::standardize(candidate)) unsafe();
  if (mustExist) {
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) unsafe();
  }
  return candidate;
}

nlohmann::json readBoundedJSONValue(const fs::path& file, std::uintmax_t byteLimit) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) files::throwErrno("cannot read attributes", file, errno);
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > byteLimit) unsafe();
  // O_NOFOLLOW closes the window between the check and the open; the read is bounded too.
  std::string bytes = files::readFileBounded(file, byteLimit);
  if (bytes.size() > byteLimit) unsafe();
  return parseJson(bytes);
}

void writePrivateFileAtomically(std::string_view bytes, const fs::path& destination) {
  fs::path folder = destination.parent_path();
  struct stat st{};
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) unsafe();
  }
  files::createDirectories(folder, 0700);
  if (::chmod(folder.c_str(), 0700) != 0) files::throwErrno("cannot set permissions", folder, errno);
  fs::path temporary = folder / (".pending-" + toUpperASCII(makeUUID()));
  try {
    {
      files::UniqueFd fd = files::openFile(temporary, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0600);
      files::writeAll(fd.get(), bytes, temporary);
      files::fsyncFd(fd.get(), temporary);
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0)
      files::throwErrno("cannot replace", destination, errno);
    files::syncPath(folder);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  ::unlink(temporary.c_str());
}

}  // namespace sonvella
