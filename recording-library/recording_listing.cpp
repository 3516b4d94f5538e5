#include "recording-library/recording_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "foundation/files.h"
#include "foundation/parallel.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"
#include "recording-library/library_writer_lock.h"
#include "recording-library/listing_memory.h"
#include "recording-library/recording_index.h"
#include "recording-library/record_decoding.h"
#include "recording-library/recording_summary.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMemoryByteLimit = 256u << 20;
constexpr const char* kMemoryFileName = "listing-memory.bin";
// Readers of changed index files: two cores here, and the disk is the limit beyond a few.
constexpr size_t kListingThreads = 4;

// Reads, decodes and validates one listed entry without the store's lock. Nothing where only
// loadRecord can say what happens (a missing, unsafe or broken entry: it may refuse or quarantine).
std::shared_ptr<const LocalRecordingSummary> readSummary(int rootFd, const std::string& name) {
  try {
    const std::string relative = name + "/record.json";
    std::uintmax_t size = 0;
    files::UniqueFd fd = files::openRegularFileAt(rootFd, relative, &size);
    // One buffer per thread: the listing reads thousands of small files.
    thread_local std::string bytes;
    bytes.resize(static_cast<size_t>(size) + 1);
    size_t done = 0;
    for (;;) {
      if (done == bytes.size()) bytes.resize(bytes.size() * 2);
      ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return nullptr;
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    LocalPhoneRecording record = decodePhoneRecording(std::string_view(bytes.data(), done));
    validateRecord(record, name);
    return std::make_shared<const LocalRecordingSummary>(summarize(record));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::vector<LocalPhoneRecording> RecordingListing::listRecordings() const {
  std::vector<LocalPhoneRecording> records;
  const fs::path& root = store_.root();
  for (const auto& name : files::listFolderNames(root)) {
    if (!parseUUID(name) || files::kindNoFollow(root / name) != files::EntryKind::folder) continue;
    try {
      records.push_back(store_.loadRecord(name));
    } catch (const std::exception&) {
      // Unreadable entries are left out of the listing.
    }
  }
  auto key = [](const LocalPhoneRecording& r) -> const std::string& {
    return r.manifest ? r.manifest->recordedAt : r.updatedAt;
  };
  std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) { return key(a) > key(b); });
  return records;
}

LocalListingMemory RecordingListing::loadListingMemory() const {
  try {
    struct stat st{};
    if (::stat(store_.root().c_str(), &st) != 0) return {};
    std::string bytes = files::readFileBounded(store_.root() / kMemoryFileName, kMemoryByteLimit);
    if (bytes.size() > kMemoryByteLimit) return {};
    auto memory = decodeListingMemory(bytes, st.st_dev, st.st_ino);
    return memory ? std::move(*memory) : LocalListingMemory{};
  } catch (const std::exception&) {
    return {};  // missing or unreadable: the listing reads every index file
  }
}

void RecordingListing::saveListingMemory(LocalListingMemory& memory) const {
  if (!memory.changed || store_.isReadOnly() || !LibraryWriterLock::isHeldHere(store_.root())) return;
  try {
    struct stat st{};
    if (::stat(store_.root().c_str(), &st) != 0) return;
    files::writeFileAtomically(store_.root() / kMemoryFileName, encodeListingMemory(memory, st.st_dev, st.st_ino), 0600);
    memory.changed = false;
  } catch (const std::exception&) {
    // Only a slower next start: the old file (or none) stays, and no entry is trusted wrongly.
  }
}

std::vector<std::shared_ptr<const LocalRecordingSummary>> RecordingListing::listRecordingSummaries(
    LocalListingMemory& memory) const {
  struct Listed {
    std::string name;
    std::optional<files::FileIdentity> identity;
    std::shared_ptr<const LocalRecordingSummary> summary;
    bool read = false;
  };
  const std::int64_t began = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  std::vector<Listed> listed;
  files::UniqueFd rootFd;
  try {
    rootFd = files::openFolder(store_.root());
  } catch (const std::exception&) {
    return {};  // no library folder (yet): nothing to list
  }
  auto folderEntries = files::listFolderAt(rootFd.get());
  if (!folderEntries) return {};
  for (auto& item : *folderEntries) {
    auto uuid = parseUUID(item.name);
    // One stat per entry where the folder listing tells the kind: the index file's.
    if (!uuid || item.kind != files::EntryKind::folder) continue;
    Listed entry{std::move(item.name), std::nullopt, nullptr, false};
    // Taken before reading: a change made while the file is read moves the identity on. A
    // name in other letter case reads the lower-case folder, which only loadRecord does.
    if (entry.name == *uuid) entry.identity = files::regularFileIdentityAt(rootFd.get(), entry.name + "/record.json");
    listed.push_back(std::move(entry));
  }

  std::vector<size_t> toRead;
  for (size_t i = 0; i < listed.size(); ++i) {
    auto known = memory.entries.find(listed[i].name);
    if (listed[i].identity && known != memory.entries.end() && known->second.identity == *listed[i].identity)
      listed[i].summary = known->second.summary;
    else
      toRead.push_back(i);
  }

  // Changed and unknown entries are read and validated on several threads, without the lock:
  // reading is free of side effects, and every entry that needs more goes to loadRecord below.
  ParallelOptions options;
  options.maxThreads = std::min<size_t>(kListingThreads, toRead.size() / 32 + 1);
  parallelFor(
      toRead.size(),
      [&](size_t k) {
        Listed& entry = listed[toRead[k]];
        if (entry.identity) entry.summary = readSummary(rootFd.get(), entry.name);
      },
      options);

  for (size_t i : toRead) {
    Listed& entry = listed[i];
    entry.read = true;
    if (entry.summary) continue;
    try {
      entry.summary = std::make_shared<const LocalRecordingSummary>(summarize(store_.loadRecord(entry.name)));
    } catch (const std::exception&) {
      // Unreadable entries are left out of the listing.
    }
  }

  // Remembered whether or not a tombstone hides them: the memory is about index files.
  std::unordered_map<std::string, LocalListingMemory::Entry> kept;
  kept.reserve(listed.size());
  bool changed = false;
  for (const Listed& entry : listed) {
    if (!entry.summary || !entry.identity) continue;
    if (entry.read && std::max(entry.identity->changedNs, entry.identity->modifiedNs) > began - memory.settleTime.count())
      continue;
    changed = changed || entry.read;
    kept.emplace(entry.name, LocalListingMemory::Entry{*entry.identity, entry.summary});
  }
  changed = changed || kept.size() != memory.entries.size();
  memory.entries = std::move(kept);
  memory.changed = memory.changed || changed;

  // One look at the tombstones once everything is read: a recording deleted before this point is
  // left out, as if each entry had been tested on its own.
  std::unordered_set<std::string> deleted;
  if (auto tombstones = store_.tombstoneFileNames()) {
    deleted = std::move(*tombstones);
  } else {
    for (const Listed& entry : listed)
      if (entry.summary && store_.isDeleted(entry.summary->id)) deleted.insert(*parseUUID(entry.summary->id) + ".json");
  }
  std::vector<std::shared_ptr<const LocalRecordingSummary>> summaries;
  summaries.reserve(listed.size());
  for (Listed& entry : listed) {
    if (!entry.summary) continue;
    auto uuid = parseUUID(entry.summary->id);
    if (!uuid || deleted.count(*uuid + ".json")) continue;
    summaries.push_back(std::move(entry.summary));
  }
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const auto& a, const auto& b) { return listingKey(*a) > listingKey(*b); });
  return summaries;
}

}  // namespace sonvella
