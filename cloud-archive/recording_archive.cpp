#include "cloud-archive/recording_archive.h"

#include <system_error>

#include "foundation/cancellation.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"

namespace sonvella {

namespace fs = std::filesystem;

nlohmann::json ArchiveState::toJson() const {
  nlohmann::json j = {{"uploadedSegments", uploadedSegments},
                      {"uploadedManifests", uploadedManifests},
                      {"uploadedDeletions", uploadedDeletions}};
  putOptional(j, "account", account);
  putOptional(j, "lastCompletedAt", lastCompletedAt);
  return j;
}

ArchiveState ArchiveState::fromJson(const nlohmann::json& j) {
  expectObject(j, "archive state");
  ArchiveState state;
  state.account = optional<std::string>(j, "account");
  state.uploadedSegments = required<std::set<std::string>>(j, "uploadedSegments");
  const auto& manifests = expectObject(j.at("uploadedManifests"), "uploadedManifests");
  for (const auto& [id, digest] : manifests.items()) state.uploadedManifests[id] = decodeValue<std::string>(digest, id);
  state.uploadedDeletions = required<std::set<std::string>>(j, "uploadedDeletions");
  state.lastCompletedAt = optional<std::string>(j, "lastCompletedAt");
  return state;
}

namespace {

[[noreturn]] void fail(ArchiveError::Case c) { throw ArchiveError(c); }

std::string segmentKey(std::string_view id, const LocalSegment& segment) {
  return std::string(id) + "/" + std::to_string(segment.index) + "/" + segment.sha256;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The state file is small; anything larger is not ours.
constexpr std::uintmax_t kStateFileLimit = 64 << 20;

}  // namespace

class RecordingArchive::RunningGuard {
 public:
  // Throws unavailable (or returns with `acquired` false for sync) when another operation runs.
  explicit RunningGuard(RecordingArchive& archive) : archive_(archive) {
    std::lock_guard guard(archive_.runningMutex_);
    if (archive_.running_) return;
    archive_.running_ = true;
    acquired = true;
  }
  ~RunningGuard() {
    if (!acquired) return;
    std::lock_guard guard(archive_.runningMutex_);
    archive_.running_ = false;
  }
  bool acquired = false;

 private:
  RecordingArchive& archive_;
};

RecordingArchive::RecordingArchive(const LocalPhoneStore& store, std::shared_ptr<RecordingArchiveTransport> transport,
                                   Role role, Options options)
    : store_(store),
      transport_(std::move(transport)),
      role_(role),
      stateURL_(store.root() / "archive-state.json"),
      memory_(store.root(), options.verificationMemory) {
  if (files::existsNoFollow(stateURL_)) {
    state_ = ArchiveState::fromJson(parseJson(files::readFileBounded(stateURL_, kStateFileLimit)));
  }
  store_.setSegmentDigester([this](const fs::path& file) { return memory_.digest(file); });
}

RecordingArchive::~RecordingArchive() { store_.setSegmentDigester(nullptr); }

bool RecordingArchive::running() const {
  std::lock_guard guard(runningMutex_);
  return running_;
}

void RecordingArchive::writeState() { writeDurableJSON(state_.toJson(), stateURL_); }

void RecordingArchive::checkAccount(AccountCheck mode, std::stop_token stop) {
  std::string id = transport_->accountIdentifier(stop);
  if (mode == AccountCheck::sync && !state_.account) {
    state_.account = id;
    writeState();
    return;
  }
  if (!state_.account || *state_.account != id) fail(ArchiveError::Case::accountChanged);
}

void RecordingArchive::removeLeftovers() {
  // Files an interrupted sync left: downloaded copies and half-received segments.
  fs::path incoming = downloadFolder(store_);
  for (const auto& name : files::listFolderNames(incoming))
    if (name.starts_with(CloudKitArchiveTransport::kDownloadPrefix)) removeQuietly(incoming / name);
  for (const auto& name : files::listFolderNames(store_.root())) {
    if (!parseUUID(name)) continue;
    fs::path folder = store_.root() / name;
    if (fs::is_symlink(fs::symlink_status(folder))) continue;
    for (const auto& file : files::listFolderNames(folder))
      if (file.starts_with("receive-") && file.ends_with(".tmp")) removeQuietly(folder / file);
  }
}

fs::path RecordingArchive::downloadFolder(const LocalPhoneStore& store) { return store.root() / "incoming"; }

void RecordingArchive::applyDeletions(std::stop_token stop, ArchiveProgress* progress) {
  for (const auto& deletion : transport_->fetchDeletions(stop)) {
    throwIfStopped(stop);
    {
      store_.writeTombstone(deletion.id, deletion.segmentFilenames, false);
    }
    {
      store_.completeLocalDeletion(deletion.id);
    }
    if (progress) progress->deletionApplied(deletion.id);
  }
}

// What sync and download share before they take anything in: the account, the zone, the
// leftovers of an interrupted run. Then `work` runs as one pass of the verification memory; only
// a sync that completes counts as a full pass.
template <class Work>
void RecordingArchive::receivingPass(AccountCheck mode, bool completesPass, std::stop_token stop, Work&& work) {
  throwIfStopped(stop);
  checkAccount(mode, stop);
  throwIfStopped(stop);
  transport_->prepare(stop);
  removeLeftovers();
  memory_.beginPass(now());
  try {
    work();
  } catch (...) {
    memory_.endPass(false, now());
    throw;
  }
  memory_.endPass(completesPass, now());
}

void RecordingArchive::sync(std::stop_token stop, ArchiveProgress* progress) {
  RunningGuard running(*this);
  if (!running.acquired) return;
  std::lock_guard actor(operationMutex_);
  receivingPass(AccountCheck::sync, true, stop, [&] {
    applyDeletions(stop, progress);
    downloadPass(role_ == Role::phone, std::nullopt, stop, progress);
    if (role_ == Role::phone) uploadPass(stop);
    throwIfStopped(stop);
  });
  state_.lastCompletedAt = formatTimestamp(now());
  writeState();
}

void RecordingArchive::download(std::string_view id, std::stop_token stop, ArchiveProgress* progress) {
  RunningGuard running(*this);
  if (!running.acquired) fail(ArchiveError::Case::unavailable);
  std::lock_guard actor(operationMutex_);
  receivingPass(AccountCheck::strict, false, stop, [&] {
    applyDeletions(stop, progress);
    downloadPass(false, std::string(id), stop, progress);
  });
}

void RecordingArchive::downloadPass(bool skipComplete, const std::optional<std::string>& onlyID,
                                    std::stop_token stop, ArchiveProgress* progress) {
  fs::path incoming = downloadFolder(store_);
  for (const auto& cloudRecording : transport_->fetchRecordings(stop)) {
    const std::string& id = cloudRecording.manifest.id;
    throwIfStopped(stop);
    {
      if (!parseUUID(id) || store_.isDeleted(id)) continue;
    }
    if (onlyID && toLowerASCII(*onlyID) != toLowerASCII(id)) continue;

    std::optional<LocalPhoneRecording> existing;
    try {
      existing = store_.loadRecord(id);
    } catch (const std::exception&) {
    }
    if (existing && !onlyID && existing->localCopyReleased == true) continue;
    if (existing && existing->localCopyReleased != true) {
      store_.verifyStoredSegments(id);
      existing = store_.loadRecord(id);
    }
    if (skipComplete && existing && isCompleteLocally(*existing)) continue;

    validate(cloudRecording.manifest);
    if (!cloudRecording.manifest.finalized) continue;
    LocalPhoneRecording accepted;
    {
      accepted = store_.acceptManifest(cloudRecording.manifest);
    }
    bool tookSomething = !existing;
    for (const auto& segment : accepted.manifest->segments) {
      throwIfStopped(stop);
      if (store_.isDeleted(id)) break;
      bool inPlace = false;
      {
        LocalPhoneRecording record = store_.loadRecord(id);
        auto it = record.received.find(segment.index);
        if (it != record.received.end()) {
          try {
            inPlace = memory_.digest(store_.recordDirectory(id) / it->second.filename) == segment.sha256;
          } catch (const std::exception&) {
          }
        }
      }
      if (inPlace) continue;
      files::createDirectories(incoming, 0700);
      fs::path tmp = transport_->downloadSegment(id, segment, stop);
      try {
        std::optional<std::string> token;
        try {
          LocalPhoneRecording record = store_.loadRecord(id);
          if (record.repairTokens) {
            auto it = record.repairTokens->find(segment.index);
            if (it != record.repairTokens->end()) token = it->second;
          }
        } catch (const std::exception&) {
        }
        store_.receiveSegment(segment, id, token, tmp);
      } catch (...) {
        removeQuietly(tmp);
        throw;
      }
      removeQuietly(tmp);
      tookSomething = true;
      if (progress) progress->segmentDownloaded(id, segment);
    }
    if (store_.isDeleted(id)) continue;
    {
      store_.confirmRecording(id);
      store_.restoreLocalCopy(id);
    }
    if (role_ == Role::receiver || !existing) store_.setCustomTitle(id, cloudRecording.title);
    if (role_ == Role::phone)
      for (const auto& segment : accepted.manifest->segments) state_.uploadedSegments.insert(segmentKey(id, segment));
    if (tookSomething && progress) progress->recordingReceived(id);
  }
}

void RecordingArchive::uploadPass(std::stop_token stop) {
  std::vector<LocalPhoneDeletion> tombstones;
  {
    for (const auto& name : files::listFolderNames(store_.root() / "deletions")) {
      try {
        tombstones.push_back(
            LocalPhoneDeletion::fromJson(parseJson(files::readFileBounded(store_.root() / "deletions" / name, 1 << 20))));
      } catch (const std::exception&) {
      }
    }
  }
  for (const auto& tombstone : tombstones) {
    if (state_.uploadedDeletions.contains(tombstone.id)) continue;
    throwIfStopped(stop);
    transport_->uploadDeletion({tombstone.id, tombstone.createdAt, tombstone.segmentFilenames.value_or(std::vector<std::string>{})}, stop);
    state_.uploadedDeletions.insert(tombstone.id);
    writeState();
  }

  std::vector<LocalPhoneRecording> recordings = store_.listRecordings();
  for (const auto& record : recordings) {
    if (store_.isDeleted(record.id)) continue;
    for (const auto& [index, segment] : record.received) {
      if (!record.manifest || index >= static_cast<std::int64_t>(record.manifest->segments.size()) ||
          record.manifest->segments[index] != segment)
        continue;
      std::string key = segmentKey(record.id, segment);
      if (state_.uploadedSegments.contains(key)) continue;
      fs::path file;
      {
        file = store_.segmentFileURL(record.id, index);
      }
      if (fileDigest(file) != segment.sha256) fail(ArchiveError::Case::invalidCloudData);
      throwIfStopped(stop);
      transport_->uploadSegment(record.id, segment, file, stop);
      state_.uploadedSegments.insert(key);
      writeState();
    }
  }
  for (const auto& record : recordings) {
    if (!record.manifest || !record.manifest->finalized || !record.receipt || store_.isDeleted(record.id)) continue;
    ArchiveRecording archived{*record.manifest, record.customTitle, record.updatedAt};
    std::string digest = sha256Hex(archivePayload(archived.toJson()));
    auto it = state_.uploadedManifests.find(record.id);
    if (it != state_.uploadedManifests.end() && it->second == digest) continue;
    throwIfStopped(stop);
    transport_->uploadRecording(archived, stop);
    state_.uploadedManifests[record.id] = digest;
    writeState();
  }
}

void RecordingArchive::releaseLocalCopy(std::string_view id, std::stop_token stop) {
  RunningGuard running(*this);
  if (!running.acquired) fail(ArchiveError::Case::unavailable);
  std::lock_guard actor(operationMutex_);
  checkAccount(AccountCheck::strict, stop);
  LocalPhoneRecording record;
  {
    record = store_.loadRecord(id);
  }
  if (!isCompleteLocally(record)) fail(ArchiveError::Case::unavailable);
  const LocalManifest& local = *record.manifest;
  std::optional<ArchiveRecording> cloudCopy;
  for (auto& candidate : transport_->fetchRecordings(stop))
    if (toLowerASCII(candidate.manifest.id) == toLowerASCII(std::string(id))) cloudCopy = std::move(candidate);
  if (!cloudCopy || manifestDigest(cloudCopy->manifest) != manifestDigest(local)) fail(ArchiveError::Case::unavailable);

  files::createDirectories(downloadFolder(store_), 0700);
  for (const auto& segment : local.segments) {
    throwIfStopped(stop);
    fs::path tmp = transport_->downloadSegment(id, segment, stop);
    bool intact = false;
    try {
      intact = static_cast<std::int64_t>(fs::file_size(tmp)) == segment.byteCount && fileDigest(tmp) == segment.sha256;
    } catch (...) {
      removeQuietly(tmp);
      throw;
    }
    removeQuietly(tmp);
    if (!intact) fail(ArchiveError::Case::invalidCloudData);
  }
  store_.releaseLocalAudio(id);
}

}  // namespace sonvella
