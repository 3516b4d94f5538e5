// Intake of manifests and segment files, the recording receipt, and the re-check of stored audio.
// Invariant: every `received` entry names a file in the recording folder with the segment's size
// and digest, and a recording receipt exists only while every segment of the finalized manifest
// is in that state.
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
#include "recording-library/phone_store.h"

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

// Type, size and digest of a stored segment file, read through one descriptor that neither follows
// a symbolic link nor waits on a pipe. A missing file or one of another kind, size or digest is
// not intact; an error while reading is thrown.
bool storedFileIntact(const fs::path& file, const LocalSegment& segment) {
  std::uintmax_t size = 0;
  files::UniqueFd fd;
  try {
    fd = files::openRegularFile(file, &size);
  } catch (const fs::filesystem_error& error) {
    if (isKindError(error.code().value())) return false;
    throw;
  }
  if (size != static_cast<std::uintmax_t>(segment.byteCount)) return false;
  return sha256DescriptorHex(fd.get(), file) == segment.sha256;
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

// Copies `source` (on another file system) to `temporary`, hashing what is written, and flushes
// it. The copy is removed on any failure; invalidSegment when the bytes changed since the check.
void copyFlushed(const fs::path& source, const fs::path& temporary, const std::string& sha256) {
  try {
    files::UniqueFd in = files::openRegularFile(source);
    files::UniqueFd out = files::openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    constexpr size_t kPiece = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    Sha256 hash;
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.get(), kPiece);
      if (n < 0) {
        if (errno == EINTR) continue;
        files::throwErrno("cannot read", source, errno);
      }
      if (n == 0) break;
      hash.update(buffer.get(), static_cast<size_t>(n));
      files::writeAll(out.get(), std::string_view(buffer.get(), static_cast<size_t>(n)), temporary);
    }
    files::fsyncFd(out.get(), temporary);
    if (hash.finishHex() != sha256) fail(C::invalidSegment);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

// Moves `incoming` onto `dest` through "receive-<UUID>.tmp" in the same folder. Across file
// systems the file is copied and flushed instead; the caller removes the source once `dest` is
// durable. Returns whether it copied. On failure no temporary is left, and a moved incoming file
// goes back to where it was whenever it can.
bool placeSegmentFile(const fs::path& incoming, const fs::path& dest, const std::string& sha256) {
  fs::path temporary = dest.parent_path() / ("receive-" + newToken() + ".tmp");
  bool copied = false;
  if (::rename(incoming.c_str(), temporary.c_str()) != 0) {
    if (errno != EXDEV) files::throwErrno("cannot move", incoming, errno);
    copyFlushed(incoming, temporary, sha256);
    copied = true;
  }
  if (::rename(temporary.c_str(), dest.c_str()) != 0) {
    int error = errno;
    if (copied || ::rename(temporary.c_str(), incoming.c_str()) != 0) ::unlink(temporary.c_str());
    files::throwErrno("cannot move", dest, error);
  }
  excludeFromBackup(dest);
  return copied;
}

}  // namespace

nlohmann::json RepairRequest::toJson() const {
  nlohmann::json tokenObject = nlohmann::json::object();
  for (const auto& [key, token] : tokens) tokenObject[key] = token;
  return {{"recordingID", recordingID}, {"indices", indices}, {"tokens", tokenObject}};
}

LocalPhoneRecording LocalPhoneStore::acceptManifest(const LocalManifest& manifest) const {
  requireWritable();
  validate(manifest);
  LocalPhoneRecording record;
  {
    std::lock_guard guard(lock_);
    record = intakeRecord(manifest.id);
  }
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
  return storeRecord(std::move(record));
}

void LocalPhoneStore::rebuildReceived(LocalPhoneRecording& record) const {
  fs::path folder = recordDirectory(record.id);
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

LocalSegmentReceipt LocalPhoneStore::receiveSegment(const LocalSegment& segment, std::string_view id,
                                                    const std::optional<std::string>& repairToken,
                                                    const fs::path& file) const {
  requireWritable();
  validate(segment);
  LocalPhoneRecording record;
  {
    std::lock_guard guard(lock_);
    record = intakeRecord(id);
  }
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

  {
    std::uintmax_t size = 0;
    files::UniqueFd fd = files::openRegularFile(file, &size);
    if (size != static_cast<std::uintmax_t>(segment.byteCount)) fail(C::invalidSegment);
    if (sha256DescriptorHex(fd.get(), file) != segment.sha256) fail(C::invalidSegment);
  }

  fs::path folder = recordDirectory(id);
  makeLibraryDirectory(folder);
  fs::path dest = folder / segment.filename;
  bool placed = false;
  bool copied = false;
  if (!storedFileIntactOrDamaged(dest, segment)) {
    copied = placeSegmentFile(file, dest, segment.sha256);
    placed = true;
  }
  flushFile(dest);
  if (placed) files::syncPath(folder);
  // The library holds a flushed copy under its final name; only now may the source go.
  if (copied) ::unlink(file.c_str());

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
  if (placed || (record.repairTokens && record.repairTokens->count(index))) record.processingError.reset();
  storeRecord(std::move(record));
  return receipt;
}

std::optional<LocalRecordingReceipt> LocalPhoneStore::confirmRecording(std::string_view id) const {
  requireWritable();
  LocalPhoneRecording record;
  {
    std::lock_guard guard(lock_);
    record = loadRecord(id);
  }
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
  fs::path folder = recordDirectory(id);
  for (const auto& segment : manifest.segments) {
    if (!storedFileIntact(folder / segment.filename, segment)) fail(C::invalidSegment);
  }
  LocalRecordingReceipt receipt{std::string(id), manifestDigest(manifest), formatTimestamp(now())};
  validate(receipt, manifest);
  record.receipt = receipt;
  storeRecord(std::move(record));
  return receipt;
}

RepairRequest LocalPhoneStore::verifyStoredSegments(std::string_view id) const {
  requireWritable();
  LocalPhoneRecording record;
  {
    std::lock_guard guard(lock_);
    record = loadRecord(id);
  }
  RepairRequest request{std::string(id), {}, {}};
  if (record.localCopyReleased == true) return request;

  std::map<std::int64_t, LocalSegment> expected = record.received;
  if (record.manifest)
    for (const auto& segment : record.manifest->segments) expected[segment.index] = segment;
  fs::path folder = recordDirectory(id);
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
    storeRecord(std::move(record));
  }
  return request;
}

void LocalPhoneStore::setSegmentDigester(SegmentDigester digester) const {
  std::lock_guard guard(lock_);
  digester_ = std::move(digester);
}

std::string LocalPhoneStore::storedSegmentDigest(const fs::path& file) const {
  SegmentDigester digester;
  {
    std::lock_guard guard(lock_);
    digester = digester_;
  }
  return digester ? digester(file) : fileDigest(file);
}

bool LocalPhoneStore::storedSegmentIntact(const fs::path& file, const LocalSegment& segment) const {
  {
    std::lock_guard guard(lock_);
    if (!digester_) return storedFileIntactOrDamaged(file, segment);
  }
  try {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != segment.byteCount) return false;
    return storedSegmentDigest(file) == segment.sha256;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace sonvella
