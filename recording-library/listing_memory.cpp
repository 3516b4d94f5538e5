#include "recording-library/listing_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "foundation/digest.h"
#include "foundation/json_decode.h"
#include "foundation/parallel.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"
#include "recording-library/library_writer_lock.h"
#include "recording-library/record_decoding.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'S', 'V', 'L', 'M'};
constexpr std::uint32_t kVersion = 2;
constexpr size_t kDigestSize = 64;  // hex
constexpr std::uintmax_t kMemoryByteLimit = 256u << 20;
constexpr const char* kMemoryFileName = "listing-memory.bin";
// Readers of changed index files: two cores here, and the disk is the limit beyond a few.
constexpr size_t kListingThreads = 4;

enum Flag : std::uint8_t {
  hasCustomTitle = 1,
  indexRecoveryPending = 2,
  hasManifest = 4,
  hasTimeZone = 8,
  finalized = 16,
  interrupted = 32,
  hasReceipt = 64,
  localCopyReleased = 128,
};

template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void putText(std::string& out, std::string_view text) {
  put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads the encoded form; every read checks the bounds, and a failed one poisons the rest.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return at_ == bytes_.size(); }
  size_t left() const { return bytes_.size() - at_; }

  template <class T>
  T get() {
    T value{};
    if (!take(sizeof(T))) return value;
    std::memcpy(&value, bytes_.data() + at_ - sizeof(T), sizeof(T));
    return value;
  }
  std::string text() {
    auto size = get<std::uint32_t>();
    if (!take(size)) return {};
    return std::string(bytes_.substr(at_ - size, size));
  }

 private:
  bool take(size_t size) {
    if (!ok_ || size > bytes_.size() - at_) {
      ok_ = false;
      return false;
    }
    at_ += size;
    return true;
  }
  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

void putSummary(std::string& out, const LocalRecordingSummary& s) {
  putText(out, s.id);
  std::uint8_t flags = (s.customTitle ? hasCustomTitle : 0) | (s.indexRecoveryPending ? indexRecoveryPending : 0) |
                       (s.hasManifest ? hasManifest : 0) | (s.timeZoneIdentifier ? hasTimeZone : 0) |
                       (s.finalized ? finalized : 0) | (s.interrupted ? interrupted : 0) |
                       (s.hasReceipt ? hasReceipt : 0) | (s.localCopyReleased ? localCopyReleased : 0);
  put(out, flags);
  if (s.customTitle) putText(out, *s.customTitle);
  putText(out, s.recordedAt);
  if (s.timeZoneIdentifier) putText(out, *s.timeZoneIdentifier);
  put(out, s.segmentCount);
  put(out, s.totalDuration);
  put(out, s.receivedCount);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(s.missingSegments.size()));
  for (std::int64_t index : s.missingSegments) put(out, index);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(s.segments.size()));
  for (const LocalSummarySegment& segment : s.segments) {
    out.append(reinterpret_cast<const char*>(segment.sha256.data()), segment.sha256.size());
    put(out, segment.byteCount);
    put(out, segment.durationSeconds);
  }
  put(out, s.generation);
  putText(out, s.updatedAt);
}

LocalRecordingSummary getSummary(Reader& in) {
  LocalRecordingSummary s;
  s.id = in.text();
  auto flags = in.get<std::uint8_t>();
  if (flags & hasCustomTitle) s.customTitle = in.text();
  s.indexRecoveryPending = flags & indexRecoveryPending;
  s.hasManifest = flags & hasManifest;
  s.finalized = flags & finalized;
  s.interrupted = flags & interrupted;
  s.hasReceipt = flags & hasReceipt;
  s.localCopyReleased = flags & localCopyReleased;
  s.recordedAt = in.text();
  if (flags & hasTimeZone) s.timeZoneIdentifier = in.text();
  s.segmentCount = in.get<std::int64_t>();
  s.totalDuration = in.get<double>();
  s.receivedCount = in.get<std::int64_t>();
  const auto missing = in.get<std::uint32_t>();
  s.missingSegments.reserve(std::min<size_t>(missing, in.left() / sizeof(std::int64_t)));
  for (std::uint32_t i = 0; i < missing && in.ok(); ++i) s.missingSegments.push_back(in.get<std::int64_t>());
  const auto segments = in.get<std::uint32_t>();
  s.segments.reserve(std::min<size_t>(segments, in.left() / sizeof(LocalSummarySegment)));
  for (std::uint32_t i = 0; i < segments && in.ok(); ++i) {
    LocalSummarySegment segment;
    segment.sha256 = in.get<std::array<std::uint8_t, 32>>();
    segment.byteCount = in.get<std::int64_t>();
    segment.durationSeconds = in.get<double>();
    s.segments.push_back(segment);
  }
  s.generation = in.get<std::int64_t>();
  s.updatedAt = in.text();
  return s;
}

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

std::string encodeListingMemory(const LocalListingMemory& memory, std::uint64_t rootDevice, std::uint64_t rootInode) {
  std::string out;
  out.reserve(64 + memory.entries.size() * 200);
  out.append(kMagic, sizeof kMagic);
  put(out, kVersion);
  put(out, rootDevice);
  put(out, rootInode);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(memory.entries.size()));
  for (const auto& [name, entry] : memory.entries) {
    putText(out, name);
    const files::FileIdentity& id = entry.identity;
    put(out, id.device);
    put(out, id.inode);
    put(out, id.size);
    put(out, id.modifiedNs);
    put(out, id.changedNs);
    putSummary(out, *entry.summary);
  }
  out += sha256Hex(out);
  return out;
}

std::optional<LocalListingMemory> decodeListingMemory(std::string_view bytes, std::uint64_t rootDevice,
                                                      std::uint64_t rootInode) {
  if (bytes.size() < sizeof kMagic + kDigestSize) return std::nullopt;
  std::string_view body = bytes.substr(0, bytes.size() - kDigestSize);
  if (sha256Hex(body) != bytes.substr(body.size())) return std::nullopt;
  if (std::memcmp(body.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  Reader in(body.substr(sizeof kMagic));
  if (in.get<std::uint32_t>() != kVersion) return std::nullopt;
  if (in.get<std::uint64_t>() != rootDevice || in.get<std::uint64_t>() != rootInode) return std::nullopt;
  auto count = in.get<std::uint32_t>();
  LocalListingMemory memory;
  memory.entries.reserve(std::min<size_t>(count, in.left() / 64));
  for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
    std::string name = in.text();
    LocalListingMemory::Entry entry;
    entry.identity.device = in.get<std::uint64_t>();
    entry.identity.inode = in.get<std::uint64_t>();
    entry.identity.size = in.get<std::int64_t>();
    entry.identity.modifiedNs = in.get<std::int64_t>();
    entry.identity.changedNs = in.get<std::int64_t>();
    entry.summary = std::make_shared<const LocalRecordingSummary>(getSummary(in));
    if (!memory.entries.emplace(std::move(name), std::move(entry)).second) return std::nullopt;
  }
  if (!in.ok() || !in.atEnd()) return std::nullopt;
  return memory;
}

LocalListingMemory LocalPhoneStore::loadListingMemory() const {
  try {
    struct stat st{};
    if (::stat(root_.c_str(), &st) != 0) return {};
    std::string bytes = files::readFileBounded(root_ / kMemoryFileName, kMemoryByteLimit);
    if (bytes.size() > kMemoryByteLimit) return {};
    auto memory = decodeListingMemory(bytes, st.st_dev, st.st_ino);
    return memory ? std::move(*memory) : LocalListingMemory{};
  } catch (const std::exception&) {
    return {};  // missing or unreadable: the listing reads every index file
  }
}

void LocalPhoneStore::saveListingMemory(LocalListingMemory& memory) const {
  if (!memory.changed || isReadOnly() || !LibraryWriterLock::isHeldHere(root_)) return;
  try {
    struct stat st{};
    if (::stat(root_.c_str(), &st) != 0) return;
    files::writeFileAtomically(root_ / kMemoryFileName, encodeListingMemory(memory, st.st_dev, st.st_ino), 0600);
    memory.changed = false;
  } catch (const std::exception&) {
    // Only a slower next start: the old file (or none) stays, and no entry is trusted wrongly.
  }
}

std::vector<std::shared_ptr<const LocalRecordingSummary>> LocalPhoneStore::listRecordingSummaries(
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
    rootFd = files::openFolder(root_);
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
      std::lock_guard guard(lock_);
      entry.summary = std::make_shared<const LocalRecordingSummary>(summarize(loadRecord(entry.name)));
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
  {
    std::lock_guard guard(lock_);
    if (auto tombstones = files::listFolder(root_ / "deletions")) {
      for (auto& item : *tombstones) deleted.insert(std::move(item.name));
    } else {
      for (const Listed& entry : listed)
        if (entry.summary && isDeleted(entry.summary->id)) deleted.insert(*parseUUID(entry.summary->id) + ".json");
    }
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
