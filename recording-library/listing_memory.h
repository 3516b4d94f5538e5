#pragma once
// What a listing of the library read, kept for the next listing: per recording folder, the index
// file's identity when it was read and the summary it gave. Index files are only ever replaced
// whole (a new inode), and a file changed in place moves its times, so an unchanged identity
// means an unchanged entry. The app's writer keeps it across runs in "listing-memory.bin" at the
// library root; readers never use it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/files.h"
#include "recording-library/recording_summary.h"

namespace sonvella {

// One listing at a time may use a memory.
struct LocalListingMemory {
  struct Entry {
    files::FileIdentity identity;
    std::shared_ptr<const LocalRecordingSummary> summary;
  };
  std::unordered_map<std::string, Entry> entries;  // by folder name
  // Set by a listing that read, added or dropped an entry: there is something to save.
  bool changed = false;
  // File times are coarse (a clock tick, a second on some file systems): a file written again
  // within the same tick keeps its identity. A file changed this shortly before a listing began
  // is therefore not remembered, and is read again the next time.
  std::chrono::nanoseconds settleTime = std::chrono::seconds(2);
};

// The memory file's bytes: a version, the library folder's identity (device and inode), the
// entries, and a SHA-256 of all that.
std::string encodeListingMemory(const LocalListingMemory& memory, std::uint64_t rootDevice, std::uint64_t rootInode);
// Nothing when the bytes are damaged, of another version or of another library folder.
std::optional<LocalListingMemory> decodeListingMemory(std::string_view bytes, std::uint64_t rootDevice,
                                                      std::uint64_t rootInode);

}  // namespace sonvella
