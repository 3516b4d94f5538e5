#pragma once
// The file an audio export writes before it is put in place. Where the destination's file system
// allows, it has no name at all until the finished file is linked in and renamed over the
// destination, so a killed export leaves nothing behind. Elsewhere it is "pending-<UUID>.m4a" in
// the destination's folder, locked while its export lives; the next export into that folder
// removes such files once no export holds them.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "foundation/files.h"

namespace sonvella {

class PendingExport {
 public:
  enum class Kind {
    unnamedWhereSupported,  // O_TMPFILE, or a named file where the file system has none
    named,                  // always a named file, as on a file system without unnamed files
  };

  // Removes the pending files of `folder` that no export holds any more, then creates this one
  // there with `mode` (less the umask). Throws filesystem_error.
  PendingExport(const std::filesystem::path& folder, mode_t mode, Kind kind = Kind::unnamedWhereSupported);
  // Removes the named file unless placeAt put it in place.
  ~PendingExport();
  PendingExport(const PendingExport&) = delete;
  PendingExport& operator=(const PendingExport&) = delete;

  // A new descriptor of the file, positioned at its start, for a writer or a reader to take over.
  files::UniqueFd descriptor() const;
  // The file's name in the folder; empty while it has none.
  const std::filesystem::path& path() const { return path_; }
  // Flushes the file's contents to stable storage.
  void sync() const;
  // Moves the file onto `target`, a name in the same folder, by one atomic rename: what was there
  // is replaced, or kept when this fails. Flushing the folder is the caller's.
  void placeAt(const std::filesystem::path& target);

 private:
  std::filesystem::path folder_;
  files::UniqueFd fd_;
  std::filesystem::path path_;
};

// "pending-" + an upper-case UUID + ".m4a": the only names an export's own leftovers have.
bool isPendingExportName(std::string_view name);

}  // namespace sonvella
