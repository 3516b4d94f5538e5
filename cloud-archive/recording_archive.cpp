#include "cloud-archive/recording_archive.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <thread>
#include <stdexcept>
#include <system_error>

#include "cloud-archive/segment_faults.h"
#include "cloud-archive/user_texts.h"

#include "foundation/cancellation.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"
#include "recording-library/store_error_texts.h"

namespace sonvella {

namespace fs = std::filesystem;

nlohmann::json ArchiveState::toJson() const {
  nlohmann::json j = {{"uploadedSegments", uploadedSegments},
                      {"uploadedManifests", uploadedManifests},
                      {"uploadedDeletions", uploadedDeletions}};
  putOptional(j, "account", account);
  putOptional(j, "lastCompletedAt", lastCompletedAt);
  putOptional(j, "zoneSyncToken", zoneSyncToken);
  putOptional(j, "lastFullWalkAt", lastFullWalkAt);
  if (!appliedDeletions.empty()) j["appliedDeletions"] = appliedDeletions;
  if (!retryRecords.empty()) j["retryRecords"] = retryRecords;
  j["cloudRecordings"] = cloudRecordings;
  putOptional(j, "notBefore", notBefore);
  return j;
}

namespace {

std::map<std::string, std::string> stringMap(const nlohmann::json& j, const char* key) {
  std::map<std::string, std::string> result;
  for (const auto& [name, value] : expectObject(j.at(key), key).items()) result[name] = decodeValue<std::string>(value, name);
  return result;
}

}  // namespace

ArchiveState ArchiveState::fromJson(const nlohmann::json& j) {
  expectObject(j, "archive state");
  ArchiveState state;
  state.account = optional<std::string>(j, "account");
  state.uploadedSegments = required<std::set<std::string>>(j, "uploadedSegments");
  state.uploadedManifests = stringMap(j, "uploadedManifests");
  state.uploadedDeletions = required<std::set<std::string>>(j, "uploadedDeletions");
  state.lastCompletedAt = optional<std::string>(j, "lastCompletedAt");
  state.zoneSyncToken = optional<std::string>(j, "zoneSyncToken");
  state.lastFullWalkAt = optional<std::string>(j, "lastFullWalkAt");
  if (j.contains("appliedDeletions") && !j["appliedDeletions"].is_null())
    state.appliedDeletions = stringMap(j, "appliedDeletions");
  state.retryRecords = optional<std::set<std::string>>(j, "retryRecords").value_or(std::set<std::string>{});
  if (auto known = optional<std::set<std::string>>(j, "cloudRecordings")) {
    state.cloudRecordings = std::move(*known);
  } else {
    // Written before the archive kept which recordings came from the cloud: the next sync walks
    // from the beginning and so marks every recording the cloud still holds.
    state.lastFullWalkAt.reset();
  }
  state.notBefore = optional<std::string>(j, "notBefore");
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

// A walk of the whole zone at least this often re-reads what incremental syncs take on trust.
constexpr std::chrono::hours kFullWalkInterval{24};

// The state file is small; anything larger is not ours.
constexpr std::uintmax_t kStateFileLimit = 64 << 20;

// The longest wait the service may ask for (anything longer is taken as this), and the wait when
// it throttles without saying for how long.
constexpr std::chrono::hours kLongestBackOff{24};
constexpr std::chrono::minutes kUnsaidBackOff{5};

// Stops its token when `limit` has passed or `outer` stops, whichever comes first.
class Deadline {
 public:
  Deadline(std::stop_token outer, std::chrono::milliseconds limit)
      : forward_(outer, [this] { source_.request_stop(); }),
        watch_([this, limit](std::stop_token ending) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          wake.wait_for(lock, ending, limit, [] { return false; });
          if (ending.stop_requested()) return;
          passed_ = true;
          source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }
  bool passed() const { return passed_; }

 private:
  std::stop_source source_;
  std::atomic<bool> passed_{false};
  std::stop_callback<std::function<void()>> forward_;
  std::jthread watch_;
};

bool isCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TaskCancellation&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string localTimeText(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

ArchiveNotYetError::ArchiveNotYetError(std::chrono::system_clock::time_point notBefore, std::string detail)
    : notBefore_(notBefore),
      message_("iCloud 要求暂缓请求，" + localTimeText(notBefore) + " 之后才会再同步。"),
      detail_(std::move(detail)) {}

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
      options_(options),
      stateURL_(store.root() / "archive-state.json"),
      memory_(store.root(), options.verificationMemory) {
  if (files::existsNoFollow(stateURL_)) {
    state_ = ArchiveState::fromJson(parseJson(files::readFileBounded(stateURL_, kStateFileLimit)));
    written_ = state_;
  }
  store_.setSegmentDigester([this](const fs::path& file) { return memory_.digest(file); });
  store_.intake().setStoredSegmentObserver([this](const fs::path& file, const files::FileIdentity& identity,
                                         const std::string& sha256) { memory_.remember(file, identity, sha256); });
}

RecordingArchive::~RecordingArchive() {
  store_.setSegmentDigester(nullptr);
  store_.intake().setStoredSegmentObserver(nullptr);
}

bool RecordingArchive::running() const {
  std::lock_guard guard(runningMutex_);
  return running_;
}

void RecordingArchive::writeState() {
  writeDurableJSON(state_.toJson(), stateURL_);
  written_ = state_;
}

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

bool belongsToOneRecording(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ArchiveError& e) {
    using C = ArchiveError::Case;
    return e.errorCase() != C::accountChanged && e.errorCase() != C::unavailable &&
           e.errorCase() != C::changeFeedRepeats && e.errorCase() != C::syncTooLong;
  } catch (const LocalIntegrityError&) {
    return true;
  } catch (const ArchiveSegmentsError&) {
    return true;
  } catch (const LocalStoreError&) {
    return true;  // the store refuses this recording (too large, a source it will not take)
  } catch (const JsonDecodingError&) {
    return true;
  } catch (const cloud::CloudError& e) {
    // A missing record or asset, or bytes that fail our checks, are that recording's; the rest
    // (network, sign-in, throttling, the service) would fail every recording alike.
    return e.kind() == cloud::CloudErrorKind::unknownItem || e.kind() == cloud::CloudErrorKind::invalidResponse;
  } catch (const std::system_error& e) {
    // Trouble with the disk itself ends the sync; a file of one recording does not.
    if (e.code().category() != std::generic_category() && e.code().category() != std::system_category())
      return false;
    switch (e.code().value()) {
      case ENOSPC:
      case EDQUOT:
      case EROFS:
      case EIO:
      case ENOMEM:
      case EMFILE:
      case ENFILE: return false;
      default: return true;
    }
  } catch (const std::invalid_argument&) {
    return true;  // a name from the recording's manifest the cloud refuses
  } catch (...) {
    return false;  // cancellation, the writer lock, anything unforeseen: stop rather than skip
  }
}

// What one sync gathers as it goes.
struct RecordingArchive::Pass {
  std::stop_token stop;
  ArchiveProgress* progress = nullptr;
  ArchiveSyncReport report;
  std::set<std::string> handled;  // record names dealt with in this sync, taken in or failed
  std::set<std::string> failed;   // record names that failed in this sync (kept ones)
  std::size_t taken = 0;          // records dealt with without failing
};

namespace {

bool deletedMeanwhile(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalIntegrityError& e) {
    return e.errorCase() == LocalIntegrityError::Case::deleted;
  } catch (...) {
    return false;
  }
}

}  // namespace

template <class Work>
void RecordingArchive::isolated(Pass& pass, const std::string& recordName, const std::string& recordingID,
                                Work&& work) {
  pass.handled.insert(recordName);
  std::exception_ptr error;
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  // A recording deleted meanwhile has nothing left to take in.
  if (error && !deletedMeanwhile(error)) {
    if (!belongsToOneRecording(error)) std::rethrow_exception(error);
    // A feed of nothing but failures must not grow without bound: beyond the cap they are counted,
    // and the daily walk from the beginning meets them again.
    if (pass.report.failures.size() >= options_.maxFailuresKept) {
      pass.handled.erase(recordName);
      ++pass.report.failuresNotListed;
      return;
    }
    UserMessage message = userMessage(error);
    pass.report.failures.push_back({recordingID, message.text, message.detail});
    pass.failed.insert(recordName);
    state_.retryRecords.insert(recordName);
    return;
  }
  ++pass.taken;
  state_.retryRecords.erase(recordName);
}

void RecordingArchive::applyDeletion(const ArchiveDeletion& deletion, ArchiveProgress* progress) {
  auto id = parseUUID(deletion.id);
  if (!id) throw LocalIntegrityError(LocalIntegrityError::Case::invalidManifest);
  const bool fromThisCloud = state_.cloudRecordings.contains(*id);
  // Applied (or kept) before: every walk from the beginning meets all Deletion records again.
  auto applied = state_.appliedDeletions.find(*id);
  if (applied != state_.appliedDeletions.end() && applied->second == deletion.createdAt &&
      (!fromThisCloud || (store_.isDeleted(*id) && !files::existsNoFollow(store_.recordDirectory(*id)))))
    return;
  // A recording taken in here some other way is not the one the cloud deleted; one never taken
  // in gets its tombstone, so that it is not taken in later.
  if (!fromThisCloud && !store_.isDeleted(*id) && store_.findRecord(*id)) {
    state_.appliedDeletions[*id] = deletion.createdAt;
    if (progress) progress->deletionKept(*id, {});
    return;
  }
  std::vector<fs::path> kept = store_.localCopy().keepUserExports(*id);
  store_.writeTombstone(*id, deletion.segmentFilenames, false);
  store_.completeLocalDeletion(*id);
  state_.appliedDeletions[*id] = deletion.createdAt;
  state_.cloudRecordings.erase(*id);
  if (progress) {
    progress->deletionApplied(*id);
    if (!kept.empty()) progress->deletionKept(*id, kept);
  }
}

// What sync and download share before they take anything in: the account, the zone, the
// leftovers of an interrupted run. Then `work` runs as one pass of the verification memory, which
// counts as a full pass when `work` returns true.
template <class Work>
void RecordingArchive::receivingPass(AccountCheck mode, std::stop_token stop, Work&& work) {
  throwIfStopped(stop);
  checkAccount(mode, stop);
  throwIfStopped(stop);
  // A stored token means the zone existed at the last sync; should it be gone, the change feed
  // says so and the walk prepares it again.
  if (!state_.zoneSyncToken) transport_->prepare(stop);
  removeLeftovers();
  memory_.beginPass(now());
  bool complete = false;
  try {
    complete = work();
  } catch (...) {
    memory_.endPass(false, now());
    throw;
  }
  memory_.endPass(complete, now());
}

ArchiveSyncReport RecordingArchive::sync(std::stop_token stop, ArchiveProgress* progress) {
  RunningGuard running(*this);
  if (!running.acquired) return {};
  std::lock_guard actor(operationMutex_);
  if (state_.notBefore) {
    auto notBefore = parseTimestamp(*state_.notBefore);
    // A time further off than any wait we take is a clock that was wrong: not honoured.
    if (notBefore && *notBefore > now() && *notBefore - now() <= kLongestBackOff)
      throw ArchiveNotYetError(*notBefore, "the service asked not to be asked before " + *state_.notBefore);
  }
  Deadline deadline(stop, options_.syncDeadline);
  Pass pass{deadline.token(), progress, {}, {}, {}};
  try {
    receivingPass(AccountCheck::sync, pass.stop, [&] {
      bool fullWalk = receiveChanges(pass);
      if (!fullWalk) retryFailed(pass);
      if (role_ == Role::receiver && !fullWalk) repairDamagedLocalCopies(pass);
      if (role_ == Role::phone) uploadPass(pass.stop);
      throwIfStopped(pass.stop);
      // The receiver verifies every local copy at each sync; the phone only in a full walk.
      return fullWalk || role_ == Role::receiver;
    });
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    // What this sync took in and what failed stay known: the next one goes on from here.
    if (state_ != written_) {
      try {
        writeState();
      } catch (const std::exception&) {
        // The sync's own error is the one to report.
      }
    }
    if (deadline.passed() && !stop.stop_requested() && isCancellation(error)) fail(ArchiveError::Case::syncTooLong);
    noteBackOff(error);
    throw;
  }
  state_.notBefore.reset();
  state_.lastCompletedAt = formatTimestamp(now());
  writeState();
  return std::move(pass.report);
}

void RecordingArchive::noteBackOff(std::exception_ptr error) {
  std::optional<double> seconds;
  std::string detail;
  try {
    std::rethrow_exception(error);
  } catch (const cloud::CloudError& e) {
    using K = cloud::CloudErrorKind;
    if (e.kind() != K::throttled && e.kind() != K::serviceUnavailable && e.kind() != K::internalError) return;
    seconds = e.retryAfter();
    if (!seconds && e.kind() == K::throttled) seconds = std::chrono::duration<double>(kUnsaidBackOff).count();
    detail = e.what();
  } catch (...) {
    return;
  }
  if (!seconds || !(*seconds > 0)) return;
  double longest = std::chrono::duration<double>(kLongestBackOff).count();
  auto wait = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(std::min(*seconds, longest)));
  Instant notBefore = now() + wait;
  state_.notBefore = formatTimestamp(notBefore);
  writeState();
  throw ArchiveNotYetError(notBefore, detail);
}

namespace {

// Whether the change feed's refusal is the service no longer taking our token (expired, the zone
// made anew) or having lost the zone, which a walk from the beginning mends, rather than trouble
// every request would meet.
bool walkingAgainMends(const cloud::CloudError& error, bool askedWithToken) {
  using K = cloud::CloudErrorKind;
  switch (error.kind()) {
    case K::zoneNotFound: return true;
    // Temporary: the same request may pass later.
    case K::throttled:
    case K::serviceUnavailable:
    case K::internalError:
    case K::networkFailure:
    // Sign-in and access: no walk mends them.
    case K::authenticationRequired:
    case K::webAccessNotAllowed:
    case K::accessDenied:
    case K::configuration: return false;
    default: return askedWithToken;
  }
}

}  // namespace

bool RecordingArchive::receiveChanges(Pass& pass) {
  bool fullWalk = !state_.zoneSyncToken || !state_.lastFullWalkAt;
  if (!fullWalk) {
    auto last = parseTimestamp(*state_.lastFullWalkAt);
    fullWalk = !last || now() - *last >= kFullWalkInterval || *last > now();
  }
  std::optional<std::string> token;
  if (!fullWalk) token = state_.zoneSyncToken;
  ArchiveChangeWalk walk;
  bool walkedAgain = false;
  for (;;) {
    throwIfStopped(pass.stop);
    ArchiveChangePage page;
    try {
      page = transport_->fetchChanges(token, pass.stop);
    } catch (const cloud::CloudError& error) {
      // The zone is made again if it is gone, the token dropped, and the walk starts from the
      // beginning: once, so a refusal that stays ends the sync.
      if (walkedAgain || !walkingAgainMends(error, token.has_value())) throw;
      walkedAgain = true;
      if (error.kind() == cloud::CloudErrorKind::zoneNotFound) transport_->prepare(pass.stop);
      fullWalk = true;
      token.reset();
      state_.zoneSyncToken.reset();
      walk = ArchiveChangeWalk();
      continue;
    }
    walk.count(token, page.syncToken, page.moreComing, page.entryNames);
    const std::size_t takenBefore = pass.taken;
    for (const auto& deletion : page.deletions) {
      throwIfStopped(pass.stop);
      std::string name = CloudKitArchiveTransport::deletionRecordName(deletion.id);
      isolated(pass, name, recordingIDOfRecordName(name), [&] { applyDeletion(deletion, pass.progress); });
    }
    for (const auto& recording : page.recordings) {
      throwIfStopped(pass.stop);
      std::string name = CloudKitArchiveTransport::recordingRecordName(recording.manifest.id);
      isolated(pass, name, recordingIDOfRecordName(name), [&] { receiveInTime(pass, recording); });
    }
    for (const auto& unreadable : page.unreadable) {
      isolated(pass, unreadable.recordName, unreadable.recordingID,
               [&] { std::rethrow_exception(unreadable.error); });
    }
    // The token moves on only once everything on its page was taken in or remembered to retry.
    // Written when the page took something in, so a killed sync does not fetch it again; pages of
    // failures alone wait for the end of the sync, which writes the state once.
    token = page.syncToken;
    state_.zoneSyncToken = token;
    if (pass.taken != takenBefore) writeState();
    if (!page.moreComing) break;
  }
  if (fullWalk) {
    state_.lastFullWalkAt = formatTimestamp(now());
    // What the walk met it dealt with; anything else to retry is gone from the cloud.
    state_.retryRecords = pass.failed;
  }
  return fullWalk;
}

void RecordingArchive::receiveInTime(Pass& pass, const ArchiveRecording& cloudRecording) {
  Deadline deadline(pass.stop, options_.recordingDeadline);
  try {
    receiveRecording(cloudRecording, false, deadline.token(), pass.progress);
  } catch (const TaskCancellation&) {
    if (deadline.passed() && !pass.stop.stop_requested()) fail(ArchiveError::Case::recordingTooLong);
    throw;
  }
}

void RecordingArchive::retryFailed(Pass& pass) {
  std::vector<std::string> names(state_.retryRecords.begin(), state_.retryRecords.end());
  for (const auto& name : names) {
    if (pass.handled.contains(name)) continue;
    throwIfStopped(pass.stop);
    std::string id = recordingIDOfRecordName(name);
    isolated(pass, name, id, [&] {
      if (name.starts_with("deleted-")) {
        if (auto deletion = transport_->fetchDeletion(id, pass.stop)) applyDeletion(*deletion, pass.progress);
      } else if (auto recording = transport_->fetchRecording(id, pass.stop)) {
        receiveInTime(pass, *recording);
      }
    });
  }
}

void RecordingArchive::repairDamagedLocalCopies(Pass& pass) {
  for (const auto& record : store_.listing().listRecordings()) {
    throwIfStopped(pass.stop);
    std::string name = CloudKitArchiveTransport::recordingRecordName(record.id);
    if (pass.handled.contains(name) || record.localCopyReleased == true || !isCompleteLocally(record)) continue;
    isolated(pass, name, recordingIDOfRecordName(name), [&] {
      if (store_.intake().verifyStoredSegments(record.id).indices.empty()) return;
      if (auto recording = transport_->fetchRecording(record.id, pass.stop)) receiveInTime(pass, *recording);
    });
  }
}

void RecordingArchive::download(std::string_view id, std::stop_token stop, ArchiveProgress* progress) {
  RunningGuard running(*this);
  if (!running.acquired) fail(ArchiveError::Case::unavailable);
  std::lock_guard actor(operationMutex_);
  receivingPass(AccountCheck::strict, stop, [&] {
    auto lowerID = parseUUID(id);
    if (!lowerID) fail(ArchiveError::Case::unknownRecording);
    // Deleted here, though the cloud may still hold it: nothing is brought back.
    if (store_.isDeleted(*lowerID)) throw LocalIntegrityError(LocalIntegrityError::Case::deleted);
    if (auto deletion = transport_->fetchDeletion(*lowerID, stop)) {
      applyDeletion(*deletion, progress);
      writeState();
      throw LocalIntegrityError(LocalIntegrityError::Case::deleted);
    }
    auto recording = transport_->fetchRecording(*lowerID, stop);
    if (!recording) fail(store_.findRecord(*lowerID) ? ArchiveError::Case::cloudCopyMissing : ArchiveError::Case::unknownRecording);
    receiveRecording(*recording, true, stop, progress);
    return false;
  });
}

void RecordingArchive::receiveRecording(const ArchiveRecording& cloudRecording, bool onRequest, std::stop_token stop,
                                        ArchiveProgress* progress) {
  fs::path incoming = downloadFolder(store_);
  // The cloud may spell the id in upper case; the library's copy is in lower case.
  auto lowerID = parseUUID(cloudRecording.manifest.id);
  if (!lowerID || store_.isDeleted(*lowerID)) return;
  const std::string& id = *lowerID;
  LocalManifest manifest = cloudRecording.manifest;
  manifest.id = id;
  const bool skipComplete = role_ == Role::phone && !onRequest;

  std::optional<LocalPhoneRecording> existing = store_.findRecord(id);
  // Released recordings are only brought back on request.
  if (existing && !onRequest && existing->localCopyReleased == true) return;
  if (existing && existing->localCopyReleased != true) {
    store_.intake().verifyStoredSegments(id);
    existing = store_.loadRecord(id);
  }
  if (skipComplete && existing && isCompleteLocally(*existing)) return;

  validate(manifest);
  // Only finished recordings are taken from the cloud.
  if (!manifest.finalized) return;
  LocalPhoneRecording accepted = store_.intake().acceptManifest(manifest);
  state_.cloudRecordings.insert(id);
  // The title arrives with the manifest, so a recording still missing segments has it too.
  if (role_ == Role::receiver || !existing) store_.setCustomTitle(id, cloudRecording.title);
  bool tookSomething = !existing;
  std::vector<LocalSegment> missing;
  {
    LocalPhoneRecording record = store_.loadRecord(id);
    for (const auto& segment : accepted.manifest->segments) {
      auto received = record.received.find(segment.index);
      if (received != record.received.end()) {
        fs::path file = store_.recordDirectory(id) / received->second.filename;
        if (files::existsNoFollow(file) && memory_.digest(file) == segment.sha256) continue;
      }
      missing.push_back(segment);
    }
  }
  if (!missing.empty()) {
    files::createDirectories(incoming, 0700);
    // One lookup for all the segment records, with the recording's deletion check.
    transport_->expectSegments(id, missing, stop);
  }
  // The next segment downloads while the previous one is taken in. The transport runs one call at
  // a time and nothing else calls it meanwhile.
  auto fetch = [&](const LocalSegment& segment) {
    return std::async(std::launch::async, [this, &id, segment, stop] { return transport_->downloadSegment(id, segment, stop); });
  };
  std::future<IncomingSegmentFile> next;
  // A download still running when this recording ends is waited for and its copy removed.
  struct PendingDownload {
    std::future<IncomingSegmentFile>& download;
    ~PendingDownload() {
      if (!download.valid()) return;
      try {
        removeQuietly(download.get().path);
      } catch (const std::exception&) {
        // Its segment was never going to be taken in: the error has no one to reach.
      }
    }
  } pending{next};
  // Segments the cloud lacks or holds damaged; the others are still taken in.
  std::vector<ArchiveSegmentsError::Segment> faults;
  if (!missing.empty()) next = fetch(missing.front());
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const LocalSegment& segment = missing[i];
    std::exception_ptr error;
    IncomingSegmentFile downloaded;
    try {
      downloaded = next.get();
    } catch (...) {
      error = std::current_exception();
    }
    // Intake moves the copy away or leaves it here; either way this name goes afterwards.
    const fs::path tmp = downloaded.path;
    try {
      throwIfStopped(stop);
      if (store_.isDeleted(id)) {
        if (!tmp.empty()) removeQuietly(tmp);
        return;
      }
      if (i + 1 < missing.size()) next = fetch(missing[i + 1]);
      if (!error) {
        std::optional<std::string> token;
        if (auto current = store_.findRecord(id); current && current->repairTokens) {
          auto it = current->repairTokens->find(segment.index);
          if (it != current->repairTokens->end()) token = it->second;
        }
        // The copy goes in with the digest taken as it was written, through the same open file.
        try {
          store_.intake().receiveSegment(segment, id, token, std::move(downloaded));
        } catch (...) {
          error = std::current_exception();
        }
      }
    } catch (...) {
      if (!tmp.empty()) removeQuietly(tmp);
      throw;
    }
    if (!tmp.empty()) removeQuietly(tmp);
    if (error) {
      auto fault = segmentFault(error);
      if (!fault) std::rethrow_exception(error);
      faults.push_back({segment.index, *fault, userMessage(error).detail});
      continue;
    }
    tookSomething = true;
    if (progress) progress->segmentDownloaded(id, segment);
  }
  if (store_.isDeleted(id)) return;
  if (!faults.empty()) throw ArchiveSegmentsError(std::move(faults));
  store_.intake().confirmRecording(id);
  store_.localCopy().restoreLocalCopy(id);
  if (role_ == Role::phone)
    for (const auto& segment : accepted.manifest->segments) state_.uploadedSegments.insert(segmentKey(id, segment));
  if (tookSomething && progress) progress->recordingReceived(id);
}

void RecordingArchive::uploadPass(std::stop_token stop) {
  std::vector<LocalPhoneDeletion> tombstones;
  for (const auto& name : files::listFolderNames(store_.root() / "deletions")) {
    try {
      tombstones.push_back(
          LocalPhoneDeletion::fromJson(parseJson(files::readFileBounded(store_.root() / "deletions" / name, 1 << 20))));
    } catch (const std::exception&) {
      // An unreadable tombstone is not uploaded; the store keeps it as it is.
    }
  }
  for (const auto& tombstone : tombstones) {
    if (state_.uploadedDeletions.contains(tombstone.id)) continue;
    throwIfStopped(stop);
    transport_->uploadDeletion({tombstone.id, tombstone.createdAt, tombstone.segmentFilenames.value_or(std::vector<std::string>{})}, stop);
    state_.uploadedDeletions.insert(tombstone.id);
    writeState();
  }

  std::vector<LocalPhoneRecording> recordings = store_.listing().listRecordings();
  for (const auto& record : recordings) {
    if (store_.isDeleted(record.id)) continue;
    for (const auto& [index, segment] : record.received) {
      if (!record.manifest || index >= static_cast<std::int64_t>(record.manifest->segments.size()) ||
          record.manifest->segments[index] != segment)
        continue;
      std::string key = segmentKey(record.id, segment);
      if (state_.uploadedSegments.contains(key)) continue;
      fs::path file = store_.segmentFileURL(record.id, index);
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
  auto lowerID = parseUUID(id);
  if (!lowerID) fail(ArchiveError::Case::unknownRecording);
  std::optional<LocalPhoneRecording> record = store_.findRecord(*lowerID);
  if (!record) fail(ArchiveError::Case::unknownRecording);
  if (record->localCopyReleased == true) fail(ArchiveError::Case::localCopyReleased);
  if (!isCompleteLocally(*record)) fail(ArchiveError::Case::localCopyIncomplete);
  LocalManifest local = *record->manifest;
  local.id = *lowerID;
  std::optional<ArchiveRecording> cloudCopy = transport_->fetchRecording(*lowerID, stop);
  if (!cloudCopy) fail(ArchiveError::Case::cloudCopyMissing);
  cloudCopy->manifest.id = toLowerASCII(cloudCopy->manifest.id);
  if (manifestDigest(cloudCopy->manifest) != manifestDigest(local)) fail(ArchiveError::Case::cloudCopyDifferent);

  files::createDirectories(downloadFolder(store_), 0700);
  transport_->expectSegments(*lowerID, local.segments, stop);
  for (const auto& segment : local.segments) {
    throwIfStopped(stop);
    IncomingSegmentFile copy;
    try {
      copy = transport_->downloadSegment(*lowerID, segment, stop);
    } catch (const cloud::CloudError& error) {
      if (error.kind() == cloud::CloudErrorKind::unknownItem) fail(ArchiveError::Case::cloudCopyMissing);
      throw;
    }
    removeQuietly(copy.path);
    // The transport refuses a copy of another size or digest; this only guards a transport that
    // does not.
    if (copy.sha256 != segment.sha256) fail(ArchiveError::Case::invalidCloudData);
  }
  store_.localCopy().releaseLocalAudio(*lowerID);
}

}  // namespace sonvella
