#include "recording-library/library_boundary.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "foundation/files.h"
#include "foundation/uuid.h"
#include "recording-library/store_error_texts.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

using S = LocalStoreError::Case;

// realpath(3): every link, "." and ".." resolved; nullopt when some component does not exist.
std::optional<fs::path> realPath(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

fs::path absoluteOf(const fs::path& path) { return path.is_absolute() ? path : fs::current_path() / path; }

// The library root as it really is; the root itself when it cannot be resolved.
fs::path realRoot(const RecordingIndex& store) { return realPath(store.root()).value_or(store.root()); }

}  // namespace

bool isWithin(const fs::path& path, const fs::path& folder) {
  auto [folderEnd, pathAt] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folderEnd == folder.end();
}

fs::path checkedExportDestination(const RecordingIndex& store, std::string_view recordingID, const fs::path& destination) {
  const fs::path given = absoluteOf(destination);
  fs::path target;
  struct stat st{};
  if (::lstat(given.c_str(), &st) == 0) {
    // Something is there already: only a regular file, or a link that ends at one, may be replaced.
    auto resolved = realPath(given);
    struct stat end{};
    if (!resolved || ::stat(resolved->c_str(), &end) != 0 || !S_ISREG(end.st_mode))
      throw LocalStoreError(S::destinationNotRegularFile);
    target = *resolved;
  } else {
    // A new name: the folder must exist; it is resolved, the name is taken as given. A name of
    // "." or ".." always exists, so it never reaches this branch.
    auto folder = realPath(given.parent_path());
    struct stat dir{};
    if (!folder || ::stat(folder->c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
      throw LocalStoreError(S::missingOutputFolder);
    target = *folder / given.filename();
  }

  const fs::path root = realRoot(store);
  if (!isWithin(target, root)) return target;
  // Inside the library only the recording's own exports folder is a place for exports, and only
  // when neither it nor the recording folder is a link elsewhere.
  const fs::path recordFolder = root / recordingFolderName(recordingID);
  struct stat exports{};
  if (::lstat((recordFolder / "exports").c_str(), &exports) == 0 && S_ISDIR(exports.st_mode) &&
      realPath(recordFolder) == recordFolder && target.parent_path() == recordFolder / "exports" &&
      !target.filename().string().starts_with("pending-"))
    return target;
  throw LocalStoreError(S::destinationInsideLibrary);
}

bool isLibraryFolder(const fs::path& folder) {
  try {
    return files::readFileBounded(folder / "CACHEDIR.TAG", 4096).find(kLibraryMarker) != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

void checkIntakeSource(const RecordingIndex& store, const fs::path& source, const struct stat& opened) {
  const fs::path root = realRoot(store);
  auto resolved = realPath(absoluteOf(source));
  if (resolved && isWithin(*resolved, root) && !isWithin(*resolved, root / "incoming"))
    throw LocalStoreError(S::sourceInsideLibrary);
  // Another library's file: taking it would empty a recording that library's index still names.
  if (resolved && !isWithin(*resolved, root))
    for (fs::path folder = resolved->parent_path(); !folder.empty(); folder = folder.parent_path()) {
      if (isLibraryFolder(folder)) throw LocalStoreError(S::sourceInsideLibrary);
      if (folder == folder.root_path()) break;
    }
  if (opened.st_nlink <= 1) return;
  // Another name for a stored file: look for the inode among the recording folders. Only files
  // with more than one link pay for the walk.
  for (const auto& name : files::listFolderNames(root)) {
    if (!parseUUID(name)) continue;
    const fs::path folder = root / name;
    struct stat fst{};
    if (::lstat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode) || fst.st_dev != opened.st_dev) continue;
    for (const auto& entry : files::listFolderNames(folder)) {
      struct stat est{};
      if (::lstat((folder / entry).c_str(), &est) == 0 && est.st_ino == opened.st_ino && est.st_dev == opened.st_dev)
        throw LocalStoreError(S::sourceInsideLibrary);
    }
  }
}

}  // namespace sonvella
