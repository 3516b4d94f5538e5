#include "recording-library/segment_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"
#include "recording-library/library_boundary.h"
#include "recording-library/recording_index.h"
#include "recording-library/record_limits.h"
#include "recording-library/segment_proof.h"
#include "recording-library/store_error_texts.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

using C = LocalIntegrityError::Case;
[[noreturn]] void fail(C c) { throw LocalIntegrityError(c); }

constexpr const char* kRepairMessage = "原录音校验失败，正在等待补传";

std::string newToken() { return toUpperASCII(makeUUID()); }

bool isKindError(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EISDIR || error == EINVAL;
}

// A stored segment file proven against its entry. A missing file or one of another kind, size or
// digest is not intact; an error while reading is thrown.
bool storedFileIntact(const fs::path& file, const LocalSegment& segment) {
  try {
    return proveSegmentFile(file, segment).intact();
  } catch (const fs::filesystem_error& error) {
    if (isKindError(error.code().value())) return false;
    throw;
  }
}

// The same where any failure just means "not intact" (re-checks and index rebuilding).
bool storedFileIntactOrDamaged(const fs::path& file, const LocalSegment& segment) {
  try {
    return storedFileIntact(file, segment);
  } catch (const std::exception&) {
    return false;
  }
}

// fsync through a read-only descriptor: a segment file handed over read-only is flushed too.
void flushFile(const fs::path& file) {
  files::UniqueFd fd = files::openFile(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  files::fsyncFd(fd.get(), file);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies the bytes behind the hashed descriptor to `temporary` (created 0600), hashing what is
// written, and flushes it. The copy is removed on any failure; invalidSegment when the bytes
// are no longer those that were hashed. Returns the copy, open.
files::UniqueFd copyFromDescriptor(int in, const fs::path& source, const fs::path& temporary,
                                   const LocalSegment& segment) {
  try {
    files::UniqueFd out = files::openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    constexpr size_t kPiece = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    Sha256 hash;
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(in, buffer.get(), kPiece, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        files::throwErrno("cannot read", source, errno);
      }
      if (n == 0) break;
      offset += n;
      hash.update(buffer.get(), static_cast<size_t>(n));
      files::writeAll(out.get(), std::string_view(buffer.get(), static_cast<size_t>(n)), temporary);
    }
    if (offset != segment.byteCount || hash.finishHex() != segment.sha256) fail(C::invalidSegment);
    files::fsyncFd(out.get(), temporary);
    return out;
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

// What placing an incoming file did, for the caller's cleanup once the record is durable.
enum class Placement { moved, copied };

// Puts the file behind `incoming` (whose fstat is `opened`) at `dest` through
// "receive-<UUID>.tmp" in the same folder, so that `dest` holds exactly the inode that was
// hashed. A file the writer owns alone and unchanged since hashing is moved: the name is renamed,
// and the renamed name must still be that inode, else it goes back and the segment is refused. A
// file with other links, of another owner, written to since hashing or that cannot be renamed is
// copied from the hashed descriptor, and the copy must hash as the segment. Stored files
// are 0600. `placed` is the stored inode's identity under its final name. On failure no
// temporary is left.
Placement placeSegmentFile(IncomingSegmentFile& incoming, const struct stat& opened, const fs::path& dest,
                           const LocalSegment& segment, files::FileIdentity& placed) {
  const fs::path temporary = dest.parent_path() / ("receive-" + newToken() + ".tmp");
  Placement placement = Placement::copied;
  files::UniqueFd copy;
  const bool ownedAlone = opened.st_nlink == 1 && opened.st_uid == ::geteuid();
  // Written to since it was hashed (its times moved): the name no longer stands for the hashed bytes.
  auto unchanged = [&] { return !incoming.hashedAs || files::descriptorIdentity(incoming.fd.get(), incoming.path) == *incoming.hashedAs; };
  if (ownedAlone && unchanged() && ::rename(incoming.path.c_str(), temporary.c_str()) == 0) {
    struct stat now{};
    if (::lstat(temporary.c_str(), &now) != 0 || !sameFile(now, opened)) {
      // The name was given to other bytes after hashing: hand it back untouched.
      if (::rename(temporary.c_str(), incoming.path.c_str()) != 0) ::unlink(temporary.c_str());
      fail(C::invalidSegment);
    }
    placement = Placement::moved;
    // Written to in the moment before the rename (which moves only the change time): hand it back
    // and copy what the descriptor reads now, hashing it again.
    files::FileIdentity moved = files::descriptorIdentity(incoming.fd.get(), temporary);
    if (incoming.hashedAs && (moved.size != incoming.hashedAs->size || moved.modifiedNs != incoming.hashedAs->modifiedNs)) {
      if (::rename(temporary.c_str(), incoming.path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        fail(C::invalidSegment);
      }
      placement = Placement::copied;
    }
  }
  if (placement == Placement::moved) {
    try {
      if (::fchmod(incoming.fd.get(), 0600) != 0) files::throwErrno("cannot protect", temporary, errno);
      files::fsyncFd(incoming.fd.get(), temporary);
    } catch (...) {
      if (::rename(temporary.c_str(), incoming.path.c_str()) != 0) ::unlink(temporary.c_str());
      throw;
    }
  } else {
    // Shared, foreign, changed since hashing or not movable here (another file system, a folder
    // we may not change): what the descriptor reads is copied and must hash as the segment.
    copy = copyFromDescriptor(incoming.fd.get(), incoming.path, temporary, segment);
  }
  if (::rename(temporary.c_str(), dest.c_str()) != 0) {
    int error = errno;
    if (placement == Placement::copied || ::rename(temporary.c_str(), incoming.path.c_str()) != 0)
      ::unlink(temporary.c_str());
    files::throwErrno("cannot move", dest, error);
  }
  excludeFromBackup(dest);
  // After the rename, which changes the inode's change time.
  placed = placement == Placement::moved ? files::descriptorIdentity(incoming.fd.get(), dest) : files::descriptorIdentity(copy.get(), dest);
  return placement;
}

}  // namespace

nlohmann::json RepairRequest::toJson() const {
  nlohmann::json tokenObject = nlohmann::json::object();
  for (const auto& [key, token] : tokens) tokenObject[key] = token;
  return {{"recordingID", recordingID}, {"indices", indices}, {"tokens", tokenObject}};
}

LocalPhoneRecording SegmentIntake::acceptManifest(const LocalManifest& manifest) const {
  store_.requireWritable();
  // First: a manifest beyond the limits is not worth validating.
  checkRecordingSize(manifest);
  validate(manifest);
  LocalPhoneRecording record = store_.intakeRecord(manifest.id);
  const LocalPhoneRecording before = record;
  LocalManifest merged = mergeManifest(manifest, record.manifest);
  for (const auto& [index, segment] : record.received) {
    if (index >= 0 && static_cast<std::uint64_t>(index) < merged.segments.size()) {
      if (!(segment == merged.segments[static_cast<size_t>(index)])) fail(C::invalidSegment);
    } else if (merged.finalized) {
      fail(C::invalidSegment);
    }
  }
  if (!record.manifest || !(*record.manifest == merged)) record.processingError.reset();
  record.manifest = std::move(merged);
  if (record.indexRecoveryPending == true) rebuildReceived(record);
  // The same manifest again (every sync offers it) changes nothing: no write, no new updatedAt.
  if (before.manifest && record == before) return record;
  return store_.saveRecord(std::move(record));
}

void SegmentIntake::rebuildReceived(LocalPhoneRecording& record) const {
  fs::path folder = store_.recordDirectory(record.id);
  for (const auto& segment : record.manifest->segments) {
    fs::path file = folder / segment.filename;
    if (storedFileIntactOrDamaged(file, segment)) {
      flushFile(file);
      record.received[segment.index] = segment;
      std::optional<std::string> token;
      if (record.repairTokens) {
        auto it = record.repairTokens->find(segment.index);
        if (it != record.repairTokens->end()) token = it->second;
      }
      record.segmentReceipts[segment.index] =
          LocalSegmentReceipt{record.id, segment.index, segment.sha256, segment.byteCount, formatTimestamp(now()), token};
    } else {
      record.received.erase(segment.index);
      record.segmentReceipts.erase(segment.index);
      if (!record.repairTokens) record.repairTokens.emplace();
      record.repairTokens->try_emplace(segment.index, newToken());
    }
  }
  record.indexRecoveryPending.reset();
}

LocalSegmentReceipt SegmentIntake::receiveSegment(const LocalSegment& segment, std::string_view id,
                                                  const std::optional<std::string>& repairToken,
                                                  const fs::path& file) const {
  store_.requireWritable();
  IncomingSegmentFile incoming;
  incoming.path = file;
  incoming.fd = files::openRegularFile(file);
  // Someone else's file may be written while it is read: a receipt stands only for bytes that
  // did not change under the hash.
  incoming.hashedAs = files::descriptorIdentity(incoming.fd.get(), file);
  incoming.sha256 = sha256DescriptorHex(incoming.fd.get(), file);
  if (files::descriptorIdentity(incoming.fd.get(), file) != *incoming.hashedAs) fail(C::invalidSegment);
  return receiveSegment(segment, id, repairToken, std::move(incoming));
}

LocalSegmentReceipt SegmentIntake::receiveSegment(const LocalSegment& segment, std::string_view id,
                                                  const std::optional<std::string>& repairToken,
                                                  IncomingSegmentFile incoming) const {
  store_.requireWritable();
  validate(segment);
  // No recording the library can hold has a segment here.
  if (segment.index >= kMaxSegmentCount) throw LocalStoreError(LocalStoreError::Case::recordingTooLarge);
  LocalPhoneRecording record = store_.intakeRecord(id);
  const std::int64_t index = segment.index;

  const std::string* storedToken = nullptr;
  if (record.repairTokens) {
    auto it = record.repairTokens->find(index);
    if (it != record.repairTokens->end()) storedToken = &it->second;
  }
  if (storedToken) {
    if (!repairToken || *repairToken != *storedToken) fail(C::invalidReceipt);
  } else if (repairToken && !parseUUID(*repairToken)) {
    fail(C::invalidReceipt);
  }
  if (repairToken) {
    if (!record.repairTokens) record.repairTokens.emplace();
    (*record.repairTokens)[index] = *repairToken;
    record.segmentReceipts.erase(index);
  }

  if (auto it = record.received.find(index); it != record.received.end() && !(it->second == segment))
    fail(C::invalidSegment);
  if (record.manifest) {
    const auto& listed = record.manifest->segments;
    if (static_cast<std::uint64_t>(index) < listed.size()) {
      if (!(listed[static_cast<size_t>(index)] == segment)) fail(C::invalidSegment);
    } else if (record.manifest->finalized) {
      fail(C::invalidSegment);
    }
  }

  // The descriptor is the file: its kind and size, and the digest taken through it.
  const struct stat opened = files::statOf(incoming.fd.get(), incoming.path);
  switch (checkSegmentFile(opened, segment, incoming.sha256)) {
    case SegmentFileState::intact:
      break;
    case SegmentFileState::wrongSize:
    case SegmentFileState::wrongDigest:
      fail(C::invalidSegment);
    default:
      files::throwErrno("not a regular file", incoming.path, EINVAL);
  }
  checkIntakeSource(store_, incoming.path, opened);
  std::function<void(const fs::path&)> gate;
  {
    std::lock_guard guard(hooksLock_);
    gate = intakeGate_;
  }
  if (gate) gate(incoming.path);

  fs::path folder = store_.recordDirectory(id);
  makeLibraryDirectory(folder);
  fs::path dest = folder / segment.filename;
  std::optional<Placement> placement;
  files::FileIdentity placed;
  if (!storedFileIntactOrDamaged(dest, segment)) {
    placement = placeSegmentFile(incoming, opened, dest, segment, placed);
  } else {
    flushFile(dest);
  }

  LocalSegmentReceipt receipt;
  if (auto it = record.segmentReceipts.find(index); it != record.segmentReceipts.end()) {
    receipt = it->second;
  } else {
    receipt = LocalSegmentReceipt{std::string(id), index, segment.sha256, segment.byteCount, formatTimestamp(now()),
                                  std::nullopt};
    if (record.repairTokens) {
      auto token = record.repairTokens->find(index);
      if (token != record.repairTokens->end()) receipt.repairToken = token->second;
    }
  }
  validate(receipt, segment, std::string(id));

  record.received[index] = segment;
  record.segmentReceipts[index] = receipt;
  if (placement || (record.repairTokens && record.repairTokens->count(index))) record.processingError.reset();
  // Order of durability: the segment's bytes were flushed before its rename; saving the index
  // renames "record.json" in the same folder and then flushes the folder once, which makes both
  // renames durable. An index that names a segment whose rename was lost in a crash is caught by
  // the next verification, which asks for the segment again.
  store_.saveRecord(std::move(record));
  if (placement) {
    StoredSegmentObserver observer;
    {
      std::lock_guard guard(hooksLock_);
      observer = storedObserver_;
    }
    if (observer) observer(dest, placed, segment.sha256);
  }
  // The library holds a durable copy under its final name; only now may the source name go, and
  // only while it still names the file that was copied.
  if (placement == Placement::copied) {
    struct stat now{};
    if (::lstat(incoming.path.c_str(), &now) == 0 && sameFile(now, opened)) ::unlink(incoming.path.c_str());
  }
  return receipt;
}

std::optional<LocalRecordingReceipt> SegmentIntake::confirmRecording(std::string_view id) const {
  store_.requireWritable();
  LocalPhoneRecording record = store_.loadRecord(id);
  if (!record.manifest || !record.manifest->finalized) return std::nullopt;
  const LocalManifest& manifest = *record.manifest;
  for (const auto& segment : manifest.segments) {
    auto it = record.received.find(segment.index);
    if (it == record.received.end() || !(it->second == segment)) return std::nullopt;
  }
  validate(manifest);
  if (record.receipt) {
    validate(*record.receipt, manifest);
    return record.receipt;
  }
  const RecordingIndex::SegmentDigester digester = store_.segmentDigester();
  fs::path folder = store_.recordDirectory(id);
  for (const auto& segment : manifest.segments) {
    const fs::path file = folder / segment.filename;
    bool intact;
    if (digester) {
      // A file placed by intake moments ago is known to the digester by its identity.
      auto identity = files::regularFileIdentity(file);
      intact = identity && identity->size == segment.byteCount && digester(file) == segment.sha256;
    } else {
      intact = storedFileIntact(file, segment);
    }
    if (!intact) fail(C::invalidSegment);
  }
  LocalRecordingReceipt receipt{std::string(id), manifestDigest(manifest), formatTimestamp(now())};
  validate(receipt, manifest);
  record.receipt = receipt;
  store_.saveRecord(std::move(record));
  return receipt;
}

RepairRequest SegmentIntake::verifyStoredSegments(std::string_view id) const {
  store_.requireWritable();
  LocalPhoneRecording record = store_.loadRecord(id);
  RepairRequest request{std::string(id), {}, {}};
  if (record.localCopyReleased == true) return request;

  std::map<std::int64_t, LocalSegment> expected = record.received;
  if (record.manifest)
    for (const auto& segment : record.manifest->segments) expected[segment.index] = segment;
  fs::path folder = store_.recordDirectory(id);
  for (const auto& [index, segment] : expected) {
    auto it = record.received.find(index);
    bool damaged = it == record.received.end() || !(it->second == segment) ||
                   !storedSegmentIntact(folder / segment.filename, segment);
    if (damaged) request.indices.push_back(index);
  }
  if (request.indices.empty()) return request;

  bool changed = record.receipt.has_value();
  if (!record.repairTokens) record.repairTokens.emplace();
  for (std::int64_t index : request.indices) {
    auto token = record.repairTokens->find(index);
    bool keep = token != record.repairTokens->end() && !record.segmentReceipts.count(index);
    if (!keep) (*record.repairTokens)[index] = newToken();
    changed = record.received.erase(index) > 0 || changed;
    changed = record.segmentReceipts.erase(index) > 0 || changed;
    request.tokens[std::to_string(index)] = (*record.repairTokens)[index];
  }
  if (changed) {
    record.receipt.reset();
    record.generation += 1;
    record.processedManifestHash.reset();
    record.processingError = kRepairMessage;
    store_.saveRecord(std::move(record));
  }
  return request;
}

void SegmentIntake::setIntakeGate(std::function<void(const fs::path&)> gate) const {
  std::lock_guard guard(hooksLock_);
  intakeGate_ = std::move(gate);
}

void SegmentIntake::setStoredSegmentObserver(StoredSegmentObserver observer) const {
  std::lock_guard guard(hooksLock_);
  storedObserver_ = std::move(observer);
}

bool SegmentIntake::storedSegmentIntact(const fs::path& file, const LocalSegment& segment) const {
  const RecordingIndex::SegmentDigester digester = store_.segmentDigester();
  if (!digester) return storedFileIntactOrDamaged(file, segment);
  try {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != segment.byteCount) return false;
    return digester(file) == segment.sha256;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace sonvella
