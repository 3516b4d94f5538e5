/*
 * Keeps recordings, their audio segments and deletion markers as records of one cloud zone and
 * reads them back through a CloudDatabase. The operations hold one mutex while they run, because
 * they share the prepared flag and the segment records looked up ahead of downloads. Uploads look
 * for a deletion marker both before and after saving, so a deletion wins over an upload that runs
 * beside it. Reading goes by pages of the change feed or by record name, and a payload that cannot
 * be decoded is kept apart from a record that does not exist. expectSegments may run before
 * downloadSegment to save lookups, and prepare must have made the zone before records can be
 * stored in it.
 */
#include "cloud-archive/archive_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "foundation/cancellation.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "foundation/uuid.h"

namespace sonvella {

namespace fs = std::filesystem;
using cloud::CloudAsset;
using cloud::CloudBytes;
using cloud::CloudError;
using cloud::CloudErrorKind;
using cloud::CloudRecord;

// The texts are string literals, so the pointer outlives the exception object. The switch has no
// default, which lets a compiler warn when a new Case gets no text; the empty string after it
// serves only a value outside the enum.
const char* ArchiveError::what() const noexcept {
  switch (case_) {
    case Case::accountChanged: return "iCloud 账号已改变。已有录音已保留，请重新确认备份账号。";
    case Case::unavailable: return "iCloud 暂不可用，录音仍保存在本机。";
    case Case::invalidCloudData: return "云端录音校验未通过，已有文件已保留。";
    case Case::unknownRecording: return "找不到这条录音：本机和 iCloud 中都没有这个 ID。";
    case Case::localCopyIncomplete: return "这条录音在本机还不完整，不能释放本机副本。";
    case Case::localCopyReleased: return "这条录音的本机副本已经释放。";
    case Case::cloudCopyMissing: return "iCloud 中没有这条录音的完整副本，本机录音已保留。";
    case Case::cloudCopyDifferent: return "iCloud 中的这条录音与本机的不一致，本机录音已保留。";
    case Case::changeFeedRepeats: return "iCloud 的更改列表一再重复已收到的记录，没有进展，本次同步已停止，下次同步时再试。";
    case Case::syncTooLong: return "本次同步用时超过上限，已停止；其余录音下次同步时继续接收。";
    case Case::recordingTooLong: return "这条录音接收用时超过上限，已暂停；下次同步时继续接收。";
  }
  return "";
}

nlohmann::json ArchiveRecording::toJson() const {
  nlohmann::json j = {{"manifest", manifest.toJson()}, {"updatedAt", updatedAt}};
  putOptional(j, "title", title);
  return j;
}

// The braces fill the struct by position, so the values must stay in the order in which the
// members are declared. The title may be absent; the other two keys may not.
ArchiveRecording ArchiveRecording::fromJson(const nlohmann::json& j) {
  expectObject(j, "archive recording");
  return {required<LocalManifest>(j, "manifest"), optional<std::string>(j, "title"),
          required<std::string>(j, "updatedAt")};
}

nlohmann::json ArchiveDeletion::toJson() const {
  return {{"id", id}, {"createdAt", createdAt}, {"segmentFilenames", segmentFilenames}};
}

ArchiveDeletion ArchiveDeletion::fromJson(const nlohmann::json& j) {
  expectObject(j, "archive deletion");
  return {required<std::string>(j, "id"), required<std::string>(j, "createdAt"),
          required<std::vector<std::string>>(j, "segmentFilenames")};
}

// The default object type of nlohmann::json is a std::map, so the order in which a toJson lists
// its keys does not reach the stored bytes.
std::string archivePayload(const nlohmann::json& value) { return writeJson(value, kCompactJson); }

void ArchiveChangeWalk::count(const std::optional<std::string>& askedToken, const std::string& returnedToken,
                              bool moreComing, const std::vector<std::string>& names) {
  // The page is counted before the limits are tested: page 20,000 still passes and page 20,001
  // throws.
  ++pages;
  records += static_cast<std::int64_t>(names.size());
  bool progressed = false;
  // The |= runs the insert for each name even after progress is known; a short-circuiting || would
  // leave the later names out of the set, and they would look new when they came back.
  for (const auto& name : names) progressed |= seen.insert(std::hash<std::string>{}(name)).second;
  // A last page without new names is normal and not stale, while an empty page with more to come
  // is. The count is never reset by a good page, so it is a total for the walk: the 51st stale
  // page ends it.
  if (!progressed && moreComing) ++stalePages;
  // A repeated token matters only while more is coming, since a feed that has ended may well
  // return the token it was asked with. The first page of a full walk has no asked token and
  // cannot fail this test.
  if ((moreComing && askedToken && *askedToken == returnedToken) || stalePages > kMaxStalePages ||
      pages > kMaxPages || records > kMaxRecords)
    throw ArchiveError(ArchiveError::Case::changeFeedRepeats);
}

// Tries the whole name first, then a leading UUID followed by a hyphen. With U for a UUID,
// "deleted-U", "U" and "U-0001.m4a" all give U.
std::string recordingIDOfRecordName(std::string_view recordName) {
  std::string_view rest = recordName;
  if (rest.starts_with("deleted-")) rest.remove_prefix(8);
  if (auto id = parseUUID(rest)) return *id;
  // The text of a UUID has 36 characters, so index 36 is the one just after it; the size test
  // keeps that index in range.
  if (rest.size() > 36 && rest[36] == '-')
    if (auto id = parseUUID(rest.substr(0, 36))) return *id;
  // A name without a UUID is returned in its own letter case, still without the deletion prefix.
  return std::string(rest);
}

namespace {

[[noreturn]] void fail(ArchiveError::Case c) { throw ArchiveError(c); }

// Download addresses of a lookup are used within this time (the service's last about as long).
constexpr std::chrono::minutes kExpectedSegmentsLifetime{10};

// The service's answer for a name with no record. Callers treat it as an ordinary result, while
// other errors mean that nothing is known about the record.
bool isUnknownItem(const CloudError& error) { return error.kind() == CloudErrorKind::unknownItem; }

// invalidCloudData for a record without payload bytes; decoding errors are thrown unchanged.
template <class Payload>
Payload decodePayload(const CloudRecord& record) {
  const CloudBytes* payload = record.bytesField("payload");
  if (!payload) fail(ArchiveError::Case::invalidCloudData);
  return Payload::fromJson(parseJson(payload->data));
}

// Opens the copy the database just wrote (and hashed) into the library's private "incoming"
// folder. The database does not hand over its descriptor, so the name is opened again and must
// still be a file of the writer's making: regular, ours, with one link and the segment's size;
// else invalidCloudData. From here on intake stores only the inode behind this descriptor.
files::UniqueFd openDownloadedCopy(const fs::path& copy, const LocalSegment& segment) {
  files::UniqueFd fd;
  try {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, O_NONBLOCK keeps the open from waiting on
    // a FIFO, and O_CLOEXEC keeps the descriptor out of programs started later.
    fd = files::openFile(copy, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } catch (const fs::filesystem_error& error) {
    // A link or nothing where the database put its file.
    if (error.code().value() == ELOOP || error.code().value() == ENOENT) fail(ArchiveError::Case::invalidCloudData);
    // Other failures, such as too many open files, say nothing about the cloud's data and keep
    // their own error.
    throw;
  }
  // The descriptor is examined, not just the name, so the checks hold for the very file that is
  // returned.
  const struct stat st = files::statOf(fd.get(), copy);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || st.st_size != segment.byteCount)
    fail(ArchiveError::Case::invalidCloudData);
  return fd;
}

}  // namespace

CloudKitArchiveTransport::CloudKitArchiveTransport(std::shared_ptr<cloud::CloudDatabase> database,
                                                   fs::path temporaryFolder)
    : database_(std::move(database)), temporaryFolder_(std::move(temporaryFolder)) {}

// Lower case makes both spellings of a UUID lead to one record; otherwise the same recording could
// be stored twice.
std::string CloudKitArchiveTransport::recordingRecordName(std::string_view recordingID) {
  return toLowerASCII(std::string(recordingID));
}

// Only the id is lowered. The filename goes in unchanged, so the result may be a name the cloud
// does not accept, which callers working from foreign filenames have to test.
std::string CloudKitArchiveTransport::segmentRecordName(std::string_view recordingID, std::string_view filename) {
  return toLowerASCII(std::string(recordingID)) + "-" + std::string(filename);
}

std::string CloudKitArchiveTransport::deletionRecordName(std::string_view recordingID) {
  return "deleted-" + toLowerASCII(std::string(recordingID));
}

// Asks the database on each call and keeps nothing, so a changed account shows up in the next
// answer.
std::string CloudKitArchiveTransport::accountIdentifier(std::stop_token stop) {
  std::lock_guard guard(mutex_);
  if (database_->accountStatus(stop) != cloud::CloudAccountStatus::available) fail(ArchiveError::Case::unavailable);
  return database_->currentUserRecordName(stop);
}

void CloudKitArchiveTransport::prepare(std::stop_token stop) {
  std::lock_guard guard(mutex_);
  if (prepared_) return;
  throwIfStopped(stop);
  // No zone subscription: nothing on this system can receive its pushes, so syncs poll instead.
  database_->saveZone(kZoneName, stop);
  // Set only after the zone was saved: if the save throws, the next prepare tries again.
  prepared_ = true;
}

template <class Call>
auto CloudKitArchiveTransport::zoneCall(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const CloudError& error) {
    if (error.kind() == CloudErrorKind::zoneNotFound) prepared_ = false;
    // The call is not repeated and the zone is not made here; the caller sees the error and
    // prepare has to run again first.
    throw;
  }
}

// Writes nothing to the cloud. Starting from the stored record lets an upload change its own
// fields and compare with what is there; the type is used only when the record is new.
CloudRecord CloudKitArchiveTransport::fetchOrCreateRecord(const std::string& type, const std::string& name,
                                                          std::stop_token stop) {
  try {
    return zoneCall([&] { return database_->fetchRecord(kZoneName, name, stop); });
  } catch (const CloudError& error) {
    if (!isUnknownItem(error)) throw;
  }
  CloudRecord record;
  record.recordName = name;
  record.recordType = type;
  return record;
}

std::optional<CloudRecord> CloudKitArchiveTransport::findRecord(const std::string& name, std::stop_token stop) {
  try {
    return zoneCall([&] { return database_->fetchRecord(kZoneName, name, stop); });
  } catch (const CloudError& error) {
    // Only the unknown-item answer becomes nullopt. If a network failure did too, an unreachable
    // marker would look like a recording that was never deleted.
    if (isUnknownItem(error)) return std::nullopt;
    throw;
  }
}

// The marker's payload is not decoded, so even an unreadable deletion counts as one.
bool CloudKitArchiveTransport::deletionExists(std::string_view recordingID, std::stop_token stop) {
  return findRecord(deletionRecordName(recordingID), stop).has_value();
}

// Reads the whole zone from its beginning, without a token, and filters here. Records are kept by
// name, so one that changes during the walk ends up in its latest form, and the result comes in
// name order.
std::vector<CloudRecord> CloudKitArchiveTransport::zoneRecords(const std::string& type,
                                                               const std::optional<std::string>& recordingID,
                                                               std::stop_token stop) {
  // The audio field is left out, so listing segments does not ask for their audio.
  static const std::vector<std::string> kSmallFields = {"payload", "recordingID", "sha256"};
  std::map<std::string, CloudRecord> records;
  std::optional<std::string> token;
  ArchiveChangeWalk walk;
  for (;;) {
    cloud::CloudZoneChanges changes =
        zoneCall([&] { return database_->fetchZoneChanges(kZoneName, token, kSmallFields, 200, stop); });
    // Names are gathered before the filter and before records are moved away: progress is judged
    // on the whole feed, and pages holding only other types must still count.
    std::vector<std::string> names;
    for (const auto& record : changes.modified) names.push_back(record.recordName);
    names.insert(names.end(), changes.deleted.begin(), changes.deleted.end());
    // Must come before token takes the new value, since the test compares the token asked with and
    // the token returned.
    walk.count(token, changes.syncToken, changes.moreComing, names);
    for (auto& record : changes.modified) {
      // Only the records asked for are kept: the walk over a whole zone stays small.
      if (record.recordType != type) continue;
      if (recordingID) {
        const std::string* owner = record.stringField("recordingID");
        // The comparison is exact and the uploads store this field in lower case, so the caller
        // must pass a lower-case id.
        if (!owner || *owner != *recordingID) continue;
      }
      records[record.recordName] = std::move(record);
    }
    for (const auto& name : changes.deleted) records.erase(name);
    if (!changes.moreComing) break;
    token = changes.syncToken;
  }
  std::vector<CloudRecord> result;
  for (auto& [name, record] : records) result.push_back(std::move(record));
  return result;
}

// Returns normally even when the record was taken out again, so success does not mean that the
// record is in the cloud.
void CloudKitArchiveTransport::saveUnlessDeleted(std::string_view recordingID, const CloudRecord& record,
                                                 std::stop_token stop) {
  throwIfStopped(stop);
  // Save first, then check. A marker stored before the check is found by it; one stored later by
  // uploadDeletion is followed by that method's own removal pass, which then meets this record.
  // Checking only before the save would leave a gap between the two.
  zoneCall([&] { return database_->saveRecord(kZoneName, record, stop); });
  // The phone may have deleted the recording while we uploaded: take the record back out.
  if (deletionExists(recordingID, stop)) {
    try {
      database_->deleteRecord(kZoneName, record.recordName, stop);
    } catch (const std::exception&) {
      // The deletion stands and wins over this record for every reader: one left behind is only space.
    }
  }
}

void CloudKitArchiveTransport::uploadSegment(std::string_view recordingID, const LocalSegment& segment,
                                             const fs::path& file, std::stop_token stop) {
  std::lock_guard guard(mutex_);
  if (deletionExists(recordingID, stop)) throw LocalIntegrityError(LocalIntegrityError::Case::deleted);
  CloudRecord record = fetchOrCreateRecord("AudioSegment", segmentRecordName(recordingID, segment.filename), stop);
  const std::string* stored = record.stringField("sha256");
  // Audio under an existing name is never replaced by different audio. A new record has no digest
  // and passes; an equal digest passes too, so an interrupted upload can be repeated.
  if (stored && *stored != segment.sha256) fail(ArchiveError::Case::invalidCloudData);
  record.fields["recordingID"] = toLowerASCII(std::string(recordingID));
  record.fields["sha256"] = segment.sha256;
  // The asset refers to the file by path, so the file must stay in place until the save has
  // returned.
  record.fields["audio"] = CloudAsset{file, {}, segment.byteCount};
  saveUnlessDeleted(recordingID, record, stop);
}

// The stored payload is replaced without being compared, so the last upload wins.
void CloudKitArchiveTransport::uploadRecording(const ArchiveRecording& recording, std::stop_token stop) {
  std::lock_guard guard(mutex_);
  const std::string& id = recording.manifest.id;
  if (deletionExists(id, stop)) throw LocalIntegrityError(LocalIntegrityError::Case::deleted);
  CloudRecord record = fetchOrCreateRecord("Recording", recordingRecordName(id), stop);
  record.fields["payload"] = CloudBytes{archivePayload(recording.toJson())};
  record.fields["recordingID"] = toLowerASCII(id);
  saveUnlessDeleted(id, record, stop);
}

ArchiveChangePage CloudKitArchiveTransport::fetchChanges(const std::optional<std::string>& syncToken,
                                                         std::stop_token stop) {
  static const std::vector<std::string> kPayloadFields = {"payload", "recordingID"};
  std::lock_guard guard(mutex_);
  cloud::CloudZoneChanges changes =
      zoneCall([&] { return database_->fetchZoneChanges(kZoneName, syncToken, kPayloadFields, 200, stop); });
  ArchiveChangePage page;
  page.syncToken = std::move(changes.syncToken);
  page.moreComing = changes.moreComing;
  // Failed entries are included so that these names can be given to ArchiveChangeWalk::count,
  // which would otherwise take a page of failures for an empty one.
  page.entryNames.reserve(changes.modified.size() + changes.deleted.size() + changes.failed.size());
  for (const auto& record : changes.modified) page.entryNames.push_back(record.recordName);
  page.entryNames.insert(page.entryNames.end(), changes.deleted.begin(), changes.deleted.end());
  for (const auto& failure : changes.failed) page.entryNames.push_back(failure.recordName);
  // A record that does not decode belongs to its recording alone: it never fails the page.
  for (const auto& record : changes.modified) {
    // Other types, audio segments among them, match neither branch and appear only in entryNames.
    try {
      if (record.recordType == "Recording")
        page.recordings.push_back(decodePayload<ArchiveRecording>(record));
      else if (record.recordType == "Deletion")
        page.deletions.push_back(decodePayload<ArchiveDeletion>(record));
    } catch (const JsonDecodingError&) {
      // The exception is kept as a pointer so the caller can still tell the cause later, while the
      // rest of the page is decoded as usual.
      page.unreadable.push_back({record.recordName, recordingIDOfRecordName(record.recordName), std::current_exception()});
    } catch (const ArchiveError&) {
      page.unreadable.push_back({record.recordName, recordingIDOfRecordName(record.recordName), std::current_exception()});
    }
  }
  for (const auto& failure : changes.failed) {
    page.unreadable.push_back({failure.recordName, recordingIDOfRecordName(failure.recordName),
                               std::make_exception_ptr(CloudError(CloudErrorKind::invalidResponse, failure.reason))});
  }
  return page;
}

// Does not look for a deletion marker: a recording record that is still stored is returned even
// when one exists, and fetchDeletion answers that question.
std::optional<ArchiveRecording> CloudKitArchiveTransport::fetchRecording(std::string_view recordingID,
                                                                         std::stop_token stop) {
  std::lock_guard guard(mutex_);
  auto record = findRecord(recordingRecordName(recordingID), stop);
  if (!record) return std::nullopt;
  return decodePayload<ArchiveRecording>(*record);
}

std::optional<ArchiveDeletion> CloudKitArchiveTransport::fetchDeletion(std::string_view recordingID,
                                                                       std::stop_token stop) {
  std::lock_guard guard(mutex_);
  auto record = findRecord(deletionRecordName(recordingID), stop);
  if (!record) return std::nullopt;
  return decodePayload<ArchiveDeletion>(*record);
}

void CloudKitArchiveTransport::expectSegments(std::string_view recordingID, const std::vector<LocalSegment>& segments,
                                              std::stop_token stop) {
  std::lock_guard guard(mutex_);
  // Cleared before anything can throw, so a failed lookup never leaves the records of an earlier
  // recording in use.
  expected_.reset();
  // Without segments the deletion check is skipped as well.
  if (segments.empty()) return;
  // The marker's name goes first, and the loop over the results recognises it as names.front().
  std::vector<std::string> names = {deletionRecordName(recordingID)};
  for (const auto& segment : segments) {
    std::string name = segmentRecordName(recordingID, segment.filename);
    // A name the cloud cannot hold is refused by the download itself.
    if (cloud::isValidRecordName(name)) names.push_back(std::move(name));
  }
  // The time is taken before the request, so the age is never underestimated: a lookup that takes
  // 30 seconds has used 30 seconds of its ten minutes when it returns.
  ExpectedSegments expected{toLowerASCII(std::string(recordingID)), std::chrono::steady_clock::now(), {}};
  auto results = zoneCall([&] { return database_->fetchRecords(kZoneName, names, stop); });
  for (auto& result : results) {
    if (result.recordName == names.front()) {
      if (result.record) throw LocalIntegrityError(LocalIntegrityError::Case::deleted);
      // An unknown item means there is no deletion. With another error the question stays open, so
      // the whole lookup fails rather than letting downloads skip the check.
      if (result.error && !isUnknownItem(*result.error)) throw *result.error;
      continue;
    }
    // A segment's own error is stored with its result and thrown by that segment's download, so it
    // does not hold up the others.
    expected.records.insert_or_assign(result.recordName, std::move(result));
  }
  expected_ = std::move(expected);
}

IncomingSegmentFile CloudKitArchiveTransport::downloadSegment(std::string_view recordingID,
                                                              const LocalSegment& segment, std::stop_token stop) {
  std::lock_guard guard(mutex_);
  const std::string name = segmentRecordName(recordingID, segment.filename);
  CloudRecord record;
  std::optional<cloud::CloudRecordResult> looked;
  // The lookup is used only for the same recording and while it is fresh; otherwise the download
  // does its own deletion check and fetch below.
  if (expected_ && expected_->recordingID == toLowerASCII(std::string(recordingID)) &&
      std::chrono::steady_clock::now() - expected_->lookedUp < kExpectedSegmentsLifetime) {
    if (auto it = expected_->records.find(name); it != expected_->records.end()) {
      looked = std::move(it->second);
      // Each looked-up record serves one download. A second try for the same segment finds no
      // entry and asks the cloud again instead of repeating an old error or address.
      expected_->records.erase(it);
    }
  }
  if (looked) {
    // The recording's deletion was checked with the lookup.
    if (looked->error) throw *looked->error;
    record = std::move(*looked->record);
  } else {
    if (deletionExists(recordingID, stop)) throw LocalIntegrityError(LocalIntegrityError::Case::deleted);
    record = zoneCall([&] { return database_->fetchRecord(kZoneName, name, stop); });
  }
  const std::string* digest = record.stringField("sha256");
  const CloudAsset* audio = record.assetField("audio");
  // The record's digest is compared first, so audio already known to differ is not fetched at all.
  if (!digest || *digest != segment.sha256 || !audio) fail(ArchiveError::Case::invalidCloudData);
  IncomingSegmentFile copy;
  // A new UUID for each copy keeps it from meeting a file left by an earlier download.
  copy.path = temporaryFolder_ / (kDownloadPrefix + makeUUID() + ".m4a");
  try {
    // The service's own checksums are not ours: the bytes must be the segment's (hashed as they
    // were written, so the file is not read a second time).
    copy.sha256 = database_->fetchAsset(*audio, copy.path, stop);
    // The record's field only states a digest; this one comes from the bytes received, and both
    // must match the segment.
    if (copy.sha256 != segment.sha256) fail(ArchiveError::Case::invalidCloudData);
    copy.fd = openDownloadedCopy(copy.path, segment);
  } catch (...) {
    std::error_code ignored;
    // The error_code form does not throw, so a failed removal cannot hide the error that is passed
    // on.
    fs::remove(copy.path, ignored);
    throw;
  }
  return copy;
}

// Works in two steps: store the marker, merged with one already there, then remove the records it
// covers. A call that stops midway can be repeated, because the merge adds no duplicates and
// records already gone are accepted.
void CloudKitArchiveTransport::uploadDeletion(const ArchiveDeletion& deletion, std::stop_token stop) {
  std::lock_guard guard(mutex_);
  auto uuid = parseUUID(deletion.id);
  // The id becomes part of each record name removed below, so text that is not a UUID is refused
  // before anything is written.
  if (!uuid) fail(ArchiveError::Case::invalidCloudData);
  const std::string lowerID = *uuid;
  CloudRecord record = fetchOrCreateRecord("Deletion", deletionRecordName(lowerID), stop);
  ArchiveDeletion merged = deletion;
  if (const CloudBytes* existing = record.bytesField("payload")) {
    std::optional<ArchiveDeletion> earlier;
    try {
      earlier = ArchiveDeletion::fromJson(parseJson(existing->data));
    } catch (const JsonDecodingError&) {
      // An unreadable payload is replaced by ours.
    }
    if (earlier) {
      // A marker under this name that speaks of another recording is left untouched; merging would
      // mix the files of two recordings.
      if (toLowerASCII(earlier->id) != toLowerASCII(deletion.id)) fail(ArchiveError::Case::invalidCloudData);
      merged.segmentFilenames.insert(merged.segmentFilenames.end(), earlier->segmentFilenames.begin(),
                                     earlier->segmentFilenames.end());
      // The times are compared as text, which picks the earlier one only when both are written in
      // the same fixed-width form.
      merged.createdAt = std::min(merged.createdAt, earlier->createdAt);
    }
  }
  // std::unique drops only neighbours, so sorting comes first: b, a merged with a, c becomes a, a,
  // b, c and then a, b, c.
  std::sort(merged.segmentFilenames.begin(), merged.segmentFilenames.end());
  merged.segmentFilenames.erase(std::unique(merged.segmentFilenames.begin(), merged.segmentFilenames.end()),
                                merged.segmentFilenames.end());
  record.fields["payload"] = CloudBytes{archivePayload(merged.toJson())};
  throwIfStopped(stop);
  // The marker is stored before the first removal. In the other order, an interruption could leave
  // records missing with nothing to say that the recording was deleted, and a parallel upload
  // would not notice.
  database_->saveRecord(kZoneName, record, stop);

  std::set<std::string> names = {recordingRecordName(lowerID)};
  for (const auto& filename : merged.segmentFilenames) names.insert(segmentRecordName(lowerID, filename));
  // The walk finds segments the marker's list lacks, such as ones uploaded from elsewhere. The set
  // merges them with the listed names, so each name is removed once.
  for (const auto& segment : zoneRecords("AudioSegment", lowerID, stop)) names.insert(segment.recordName);
  for (const auto& name : names) {
    // A name built from a file name the phone sent may not be a valid record name: nothing can be
    // stored under it, so there is nothing to remove.
    if (!cloud::isValidRecordName(name)) continue;
    try {
      database_->deleteRecord(kZoneName, name, stop);
    } catch (const CloudError& error) {
      // A record already gone is the wanted outcome. Another error ends the loop with the
      // remaining records still stored, but the marker already stands.
      if (!isUnknownItem(error)) throw;
    }
  }
}


}  // namespace sonvella
