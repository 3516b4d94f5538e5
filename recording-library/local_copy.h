#pragma once
// Releasing the local audio of a recording backed up in the cloud, re-admitting it, and keeping
// what the user put among its exports before the library deletes them.
#include <filesystem>
#include <string_view>
#include <vector>

namespace sonvella {

class RecordingIndex;

// The store's local copy (LocalPhoneStore::localCopy()). Callers run these one at a time per
// recording, as they do intake.
class LocalCopy {
 public:
  explicit LocalCopy(const RecordingIndex& store) : store_(store) {}

  // Marks the recording released (stored first), then removes its segment files, "exports" and
  // "processed"; invalidReceipt unless finalized with a receipt.
  void releaseLocalAudio(std::string_view id) const;
  // Checks every segment file's digest (through the store's digester) and clears the mark.
  void restoreLocalCopy(std::string_view id) const;
  // Before a deletion the user did not ask for on this computer: moves every entry of the
  // recording's "exports" folder that the app did not make there (its export cache, pending
  // exports) to "kept-exports/<id>/" at the root, which no deletion or release reaches. Returns
  // where each one is now.
  std::vector<std::filesystem::path> keepUserExports(std::string_view id) const;

 private:
  const RecordingIndex& store_;
};

}  // namespace sonvella
