/*
 * Keeps the SHA-256 of files together with the file identity seen when they were hashed, so an
 * unchanged file need not be read again. A pass runs from beginPass to endPass: digest answers
 * from an entry or hashes the file, remember adds a digest the caller already has, and endPass
 * saves the entries for a later object to load. When the last full pass is too long ago,
 * remembered digests from earlier passes are not used.
 */
#include "cloud-archive/segment_verification_memory.h"

#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "recording-library/phone_store.h"
#include "recording-library/records.h"

namespace sonvella {

namespace fs = std::filesystem;

namespace {

// 256 times 1,048,576 bytes, or 256 MiB.
constexpr std::uintmax_t kMemoryFileLimit = 256u << 20;

}  // namespace

SegmentVerificationMemory::SegmentVerificationMemory(fs::path root, bool enabled)
    : root_(std::move(root)), file_(root_ / kFileName), enabled_(enabled) {
  if (enabled_) load();
}

void SegmentVerificationMemory::load() {
  // A missing or unreadable memory only costs a full pass.
  try {
    if (!files::existsNoFollow(file_)) return;
    nlohmann::json j = parseJson(files::readFileBounded(file_, kMemoryFileLimit));
    expectObject(j, "verification memory");
    lastFullPassAt_ = optional<std::string>(j, "lastFullPassAt");
    for (const auto& [name, value] : expectObject(j.at("files"), "files").items()) {
      Entry entry;
      entry.sha256 = required<std::string>(value, "sha256");
      entry.identity = {required<std::uint64_t>(value, "device"), required<std::uint64_t>(value, "inode"),
                        required<std::int64_t>(value, "size"), required<std::int64_t>(value, "modifiedNs"),
                        required<std::int64_t>(value, "changedNs")};
      entries_[name] = std::move(entry);
    }
  } catch (const std::exception&) {
    // Entries read before the error are dropped too, and with no time set the next pass is a full
    // one.
    entries_.clear();
    lastFullPassAt_.reset();
  }
}

void SegmentVerificationMemory::beginPass(Instant now) {
  std::lock_guard guard(mutex_);
  seen_.clear();
  takenThisPass_.clear();
  hashed_ = remembered_ = 0;
  fullPass_ = true;
  if (!enabled_ || !lastFullPassAt_) return;
  auto last = parseTimestamp(*lastFullPassAt_);
  // A time in the future (a clock set back) counts as due.
  fullPass_ = !last || *last > now || now - *last >= kFullPassInterval;
}

// Keys are relative to the root and use forward slashes, so they do not contain the library's own
// location.
std::string SegmentVerificationMemory::key(const fs::path& file) const {
  return file.lexically_relative(root_).generic_string();
}

std::string SegmentVerificationMemory::digest(const fs::path& file) {
  if (!enabled_) {
    std::lock_guard guard(mutex_);
    ++hashed_;
    return fileDigest(file);
  }
  std::string name = key(file);
  auto before = files::regularFileIdentity(file);
  {
    std::lock_guard guard(mutex_);
    seen_.insert(name);
    auto it = entries_.find(name);
    // In a full pass an entry counts only if it was taken during this pass, so a second request
    // for an unchanged file is not hashed again.
    if ((!fullPass_ || takenThisPass_.contains(name)) && before && it != entries_.end() &&
        it->second.identity == *before) {
      ++remembered_;
      return it->second.sha256;
    }
  }
  // Hashed without holding the lock, so other threads are not kept waiting by a long read.
  std::string sha256 = fileDigest(file);
  auto after = files::regularFileIdentity(file);
  std::lock_guard guard(mutex_);
  ++hashed_;
  // Only a file that stayed the same while it was read is remembered.
  if (before && after && *before == *after) {
    entries_[name] = {sha256, *after};
    takenThisPass_.insert(name);
  } else {
    entries_.erase(name);
  }
  return sha256;
}

// The pairing of identity and digest is taken from the caller and not checked here.
void SegmentVerificationMemory::remember(const fs::path& file, const FileIdentity& identity, const std::string& sha256) {
  if (!enabled_) return;
  std::string name = key(file);
  std::lock_guard guard(mutex_);
  seen_.insert(name);
  takenThisPass_.insert(name);
  entries_[name] = {sha256, identity};
}

void SegmentVerificationMemory::endPass(bool completed, Instant now) {
  if (!enabled_) return;
  std::lock_guard guard(mutex_);
  // Forget files this pass did not look at only after a pass that saw everything.
  if (completed) std::erase_if(entries_, [&](const auto& item) { return !seen_.contains(item.first); });
  // A full pass that was cut short leaves the old time, so the next pass is full again.
  if (completed && fullPass_) lastFullPassAt_ = formatTimestamp(now);
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [name, entry] : entries_) {
    const FileIdentity& id = entry.identity;
    files[name] = {{"sha256", entry.sha256}, {"device", id.device},          {"inode", id.inode},
                   {"size", id.size},        {"modifiedNs", id.modifiedNs}, {"changedNs", id.changedNs}};
  }
  nlohmann::json j = {{"files", files}};
  if (lastFullPassAt_) j["lastFullPassAt"] = *lastFullPassAt_;
  // Also written after an incomplete pass, which keeps the hashes it managed to take.
  writeDurableJSON(j, file_);
}

}  // namespace sonvella
