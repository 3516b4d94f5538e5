#pragma once
// The listings of the library: every recording for the command line and the archive, and the
// window's summaries with what it remembers between listings (listing_memory.h).
#include <memory>
#include <vector>

namespace sonvella {

class RecordingIndex;
struct LocalListingMemory;
struct LocalPhoneRecording;
struct LocalRecordingSummary;

// The store's listings (LocalPhoneStore::listing()). Each entry is read as loadRecord reads it.
class RecordingListing {
 public:
  explicit RecordingListing(const RecordingIndex& store) : store_(store) {}

  // Every readable recording, newest first; unreadable entries are skipped.
  std::vector<LocalPhoneRecording> listRecordings() const;
  // What the window lists: the summary of every entry listRecordings() gives, in its order,
  // less those whose tombstone exists once every entry is read. Only index files whose identity
  // moved since `memory` saw them are read (several at a time, each checked as loadRecord checks
  // it, which still quarantines a broken one); an unchanged one gives the summary it gave then,
  // the same object. `memory` is updated for the next listing.
  std::vector<std::shared_ptr<const LocalRecordingSummary>> listRecordingSummaries(LocalListingMemory& memory) const;
  // The memory the writer saved in "listing-memory.bin" at the root; empty when that file is
  // missing, damaged, of another version or of another library folder.
  LocalListingMemory loadListingMemory() const;
  // Saves `memory` atomically (0600) when it changed and this process holds the library's writer
  // lock; otherwise does nothing. A failure keeps the old file: only the next start is slower.
  void saveListingMemory(LocalListingMemory& memory) const;

 private:
  const RecordingIndex& store_;
};

}  // namespace sonvella
