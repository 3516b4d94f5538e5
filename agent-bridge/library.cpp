#include "agent-bridge/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/parallel.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"
#include "recording-library/display_texts.h"
#include "recording-library/record_decoding.h"
#include "recording-library/record_limits.h"
#include "recording-library/segment_proof.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise(BridgeError::Case c) { throw BridgeError(c); }

// The receipt check of a manifest that was validated already: finalized, same id, digest of
// this manifest, a readable time.
bool receiptCovers(const LocalRecordingReceipt& receipt, const LocalManifest& manifest) {
  return manifest.finalized && receipt.recordingID == manifest.id && receipt.manifestSha256 == manifestDigest(manifest) &&
         parseTimestamp(receipt.receivedAt).has_value();
}

BridgeRecordingSummary summaryOf(const LocalPhoneRecording& entry) {
  const LocalManifest& manifest = *entry.manifest;
  BridgeRecordingSummary summary;
  summary.id = toLowerASCII(manifest.id);
  summary.title = displayTitle(entry);
  summary.recordedAt = manifest.recordedAt;
  summary.durationSeconds = manifest.durationSeconds;
  summary.segmentCount = static_cast<std::int64_t>(manifest.segments.size());
  summary.complete = entry.receipt && receiptCovers(*entry.receipt, manifest) && entry.localCopyReleased != true;
  summary.interrupted = manifest.interrupted;
  try {
    LocalDayCoverage coverage = dayCoverageOfValidManifest(manifest, std::nullopt);
    std::set<std::string> days;
    for (const auto& slice : coverage.slices) days.insert(slice.day);
    summary.recordedDays.assign(days.begin(), days.end());
    summary.timeMappingComplete = coverage.mappingComplete;
  } catch (const std::exception&) {
    summary.recordedDays.clear();
    summary.timeMappingComplete = false;
  }
  return summary;
}

// Decodes and checks the index entry open at `fd`.
LocalPhoneRecording readEntryFrom(int fd, const std::string& id, const fs::path& file) {
  const struct stat st = files::statOf(fd, file);
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxIndexFileBytes)
    raise(BridgeError::Case::unsafePath);
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::throwErrno("cannot read", file, errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  auto entry = decodePhoneRecording(bytes);
  if (toLowerASCII(entry.id) != id) raise(BridgeError::Case::invalidAudio);
  if (entry.manifest) {
    validate(*entry.manifest);
    // The store's rule: an entry describes the recording of its own folder, never another one.
    if (entry.manifest->id != entry.id) raise(BridgeError::Case::invalidAudio);
  }
  return entry;
}

// Reads and checks one index entry from the recording's folder (`folderName` as found on disk).
LocalPhoneRecording readEntry(const fs::path& root, const std::string& id, const std::string& folderName) {
  try {
    fs::path file = containedFileURL(folderName + "/record.json", root, false);
    // Opened without following a final symbolic link, then checked through the descriptor, so
    // the checked file is the one read.
    files::UniqueFd fd;
    try {
      fd = files::openFile(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    } catch (const fs::filesystem_error& error) {
      // No index entry at all: the recording is unknown here, nothing unsafe about it.
      if (error.code() == std::errc::no_such_file_or_directory || error.code() == std::errc::not_a_directory)
        raise(BridgeError::Case::missingRecording);
      if (error.code() == std::errc::too_many_symbolic_link_levels) raise(BridgeError::Case::unsafePath);
      throw;
    }
    return readEntryFrom(fd.get(), id, file);
  } catch (const BridgeError&) {
    throw;
  } catch (const std::exception&) {
    raise(BridgeError::Case::missingRecording);
  }
}

// The listing's cheaper form of readEntry for a folder named by the root's listing: the name is
// one path component, so the containment test reduces to "a real folder, a real file". Nullopt
// where readEntry would fail.
std::optional<LocalPhoneRecording> readListedEntry(int rootFd, const std::string& id, const std::string& folderName) {
  struct stat st{};
  if (::fstatat(rootFd, folderName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  std::string relative = folderName + "/record.json";
  try {
    files::UniqueFd fd = files::openRegularFileAt(rootFd, relative);
    return readEntryFrom(fd.get(), id, relative);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The folder of a recording: its lower-case name, or on a case-sensitive file system the
// folder whose name is the same UUID in other letter case.
std::string folderNameOf(const fs::path& root, const std::string& id) {
  if (files::existsNoFollow(root / id)) return id;
  for (const auto& name : files::listFolderNames(root)) {
    if (parseUUID(name) == id) return name;
  }
  return id;
}

struct HashTask {
  fs::path path;
  LocalSegment segment;
};

// Proves every present segment file on all cores; the first failure in manifest order is thrown.
// A symbolic link, dangling or not, is refused like one that leads out of the folder.
void verifyAll(const std::vector<HashTask>& tasks) {
  parallelFor(tasks.size(), [&](size_t i) {
    SegmentFileProof proof = proveSegmentFile(tasks[i].path, tasks[i].segment);
    if (proof.state == SegmentFileState::link) raise(BridgeError::Case::unsafePath);
    if (!proof.intact()) raise(BridgeError::Case::invalidAudio);
  });
}

}  // namespace

bool BridgeLibrary::hasTombstone(const std::string& normalizedID) const {
  return files::existsNoFollow(containedFileURL("deletions/" + normalizedID + ".json", root_, false));
}

LocalPhoneRecording BridgeLibrary::entry(std::string_view recordingID) const {
  std::string id = normalizeRecordingOrJobID(recordingID);
  if (hasTombstone(id)) raise(BridgeError::Case::missingRecording);
  return readEntry(root_, id, folderNameOf(root_, id));
}

BridgeRecordingSummary BridgeLibrary::summary(const LocalPhoneRecording& entry) { return summaryOf(entry); }

template <class Result, class Make>
std::vector<Result> BridgeLibrary::readLiveEntries(const BridgeAccessScope& scope, Make make) const {
  // Over a large library the listing's own memory is most of the total: the root is read one
  // name at a time, the allowed folder names are kept back to back (a UUID name has a fixed
  // length, its id is its lower-case form) and results are compacted in place.
  constexpr size_t kNameLength = 36;
  std::string folders;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto id = parseUUID(name);
    if (id && scope.allows(*id)) folders += name;  // parseUUID takes the canonical form only
  }
  const size_t count = folders.size() / kNameLength;
  // Tombstones are read once; a "deletions" that is a symbolic link makes every tombstone test
  // unsafe, and so every entry unreadable.
  fs::path deletions = root_ / "deletions";
  struct stat st{};
  if (::lstat(deletions.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
  std::set<std::string> tombstones;
  for (auto& name : files::listFolderNames(deletions)) tombstones.insert(std::move(name));
  files::UniqueFd rootFd;
  try {
    rootFd = files::openFolder(root_);
  } catch (const fs::filesystem_error&) {
    return {};  // a root that cannot be opened lists nothing, like one that cannot be read
  }

  // Index entries are read on all cores; the caller orders the results.
  std::vector<Result> results(count);
  std::vector<char> present(count, 0);
  parallelFor(count, [&](size_t i) {
    std::string folder = folders.substr(i * kNameLength, kNameLength);
    std::string id = toLowerASCII(folder);
    if (tombstones.count(id + ".json")) return;
    auto entry = readListedEntry(rootFd.get(), id, folder);
    if (!entry || !entry->manifest) return;
    results[i] = make(*entry);
    present[i] = 1;
  });
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i)
    if (present[i]) {
      if (kept != i) results[kept] = std::move(results[i]);
      ++kept;
    }
  results.resize(kept);
  return results;
}

std::vector<BridgeRecordingSummary> BridgeLibrary::summaries(const BridgeAccessScope& scope) const {
  auto summaries = readLiveEntries<BridgeRecordingSummary>(scope, summaryOf);
  std::sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
    if (a.recordedAt != b.recordedAt) return a.recordedAt > b.recordedAt;
    return a.id > b.id;
  });
  return summaries;
}

std::vector<LocalManifest> BridgeLibrary::manifests() const {
  return readLiveEntries<LocalManifest>(BridgeAccessScope{true, {}},
                                        [](const LocalPhoneRecording& entry) { return *entry.manifest; });
}

BridgeRecording BridgeLibrary::record(std::string_view recordingID) const {
  std::string id = normalizeRecordingOrJobID(recordingID);
  if (hasTombstone(id)) raise(BridgeError::Case::missingRecording);
  std::string folder = folderNameOf(root_, id);
  LocalPhoneRecording entry = readEntry(root_, id, folder);
  if (entry.localCopyReleased == true || !entry.manifest) raise(BridgeError::Case::incompleteRecording);

  BridgeRecording result;
  std::vector<HashTask> tasks;
  double start = 0;
  for (const auto& segment : entry.manifest->segments) {
    auto received = entry.received.find(segment.index);
    bool present = false;
    if (received != entry.received.end() && received->second == segment) {
      fs::path path = containedFileURL(folder + "/" + segment.filename, root_, false);
      if (files::existsNoFollow(path)) {
        present = true;
        tasks.push_back({path, segment});
        result.audio.push_back({segment.index, path.string(), segment.sha256, segment.byteCount, start,
                                segment.durationSeconds, "audio/mp4"});
      }
    }
    if (!present) result.missingIndices.push_back(segment.index);
    start += segment.durationSeconds;
  }
  verifyAll(tasks);
  if (hasTombstone(id)) raise(BridgeError::Case::missingRecording);

  result.recording = summaryOf(entry);
  result.complete = result.recording.complete && result.missingIndices.empty();
  result.recording.complete = result.complete;
  result.manifest = *entry.manifest;
  result.manifestSHA256 = manifestDigest(*entry.manifest);
  return result;
}

}  // namespace sonvella
