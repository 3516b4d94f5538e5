#include "cloud-archive/archive_transport.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "foundation/cancellation.h"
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

const char* ArchiveError::what() const noexcept {
  switch (case_) {
    case Case::accountChanged: return "iCloud 账号已改变。已有录音已保留，请重新确认备份账号。";
    case Case::unavailable: return "iCloud 暂不可用，录音仍保存在本机。";
    case Case::invalidCloudData: return "云端录音校验未通过，已有文件已保留。";
  }
  return "";
}

nlohmann::json ArchiveRecording::toJson() const {
  nlohmann::json j = {{"manifest", manifest.toJson()}, {"updatedAt", updatedAt}};
  putOptional(j, "title", title);
  return j;
}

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

std::string archivePayload(const nlohmann::json& value) { return writeJson(value, kCompactJson); }

namespace {

[[noreturn]] void fail(ArchiveError::Case c) { throw ArchiveError(c); }

bool isUnknownItem(const CloudError& error) { return error.kind() == CloudErrorKind::unknownItem; }

const CloudBytes& payloadOf(const CloudRecord& record) {
  const CloudBytes* payload = record.bytesField("payload");
  if (!payload) fail(ArchiveError::Case::invalidCloudData);
  return *payload;
}

}  // namespace

CloudKitArchiveTransport::CloudKitArchiveTransport(std::shared_ptr<cloud::CloudDatabase> database,
                                                   fs::path temporaryFolder)
    : database_(std::move(database)), temporaryFolder_(std::move(temporaryFolder)) {}

std::string CloudKitArchiveTransport::recordingRecordName(std::string_view recordingID) {
  return toLowerASCII(std::string(recordingID));
}

std::string CloudKitArchiveTransport::segmentRecordName(std::string_view recordingID, std::string_view filename) {
  return toLowerASCII(std::string(recordingID)) + "-" + std::string(filename);
}

std::string CloudKitArchiveTransport::deletionRecordName(std::string_view recordingID) {
  return "deleted-" + toLowerASCII(std::string(recordingID));
}

std::string CloudKitArchiveTransport::accountIdentifier(std::stop_token stop) {
  std::lock_guard guard(mutex_);
  if (database_->accountStatus(stop) != cloud::CloudAccountStatus::available) fail(ArchiveError::Case::unavailable);
  return database_->currentUserRecordName(stop);
}

void CloudKitArchiveTransport::prepare(std::stop_token stop) {
  std::lock_guard guard(mutex_);
  if (prepared_) return;
  throwIfStopped(stop);
  database_->saveZone(kZoneName, stop);
  throwIfStopped(stop);
  database_->saveZoneSubscription(kSubscriptionID, kZoneName, stop);
  prepared_ = true;
}

CloudRecord CloudKitArchiveTransport::fetchOrCreateRecord(const std::string& type, const std::string& name,
                                                          std::stop_token stop) {
  try {
    return database_->fetchRecord(kZoneName, name, stop);
  } catch (const CloudError& error) {
    if (!isUnknownItem(error)) throw;
  }
  CloudRecord record;
  record.recordName = name;
  record.recordType = type;
  return record;
}

bool CloudKitArchiveTransport::deletionExists(std::string_view recordingID, std::stop_token stop) {
  try {
    database_->fetchRecord(kZoneName, deletionRecordName(recordingID), stop);
    return true;
  } catch (const CloudError& error) {
    if (isUnknownItem(error)) return false;
    throw;
  }
}

std::vector<CloudRecord> CloudKitArchiveTransport::zoneRecords(const std::string& type,
                                                               const std::optional<std::string>& recordingID,
                                                               std::stop_token stop) {
  static const std::vector<std::string> kSmallFields = {"payload", "recordingID", "sha256"};
  std::map<std::string, CloudRecord> records;
  std::optional<std::string> token;
  for (;;) {
    cloud::CloudZoneChanges changes = database_->fetchZoneChanges(kZoneName, token, kSmallFields, 200, stop);
    for (auto& record : changes.modified) records[record.recordName] = std::move(record);
    for (const auto& name : changes.deleted) records.erase(name);
    // A service that says "more" without moving its token would loop for ever.
    if (!changes.moreComing) break;
    if (token && *token == changes.syncToken) throw CloudError(CloudErrorKind::invalidResponse, "change feed did not advance");
    token = changes.syncToken;
  }
  std::vector<CloudRecord> result;
  for (auto& [name, record] : records) {
    if (record.recordType != type) continue;
    if (recordingID) {
      const std::string* owner = record.stringField("recordingID");
      if (!owner || *owner != *recordingID) continue;
    }
    result.push_back(std::move(record));
  }
  return result;
}

void CloudKitArchiveTransport::saveUnlessDeleted(std::string_view recordingID, const CloudRecord& record,
                                                 std::stop_token stop) {
  throwIfStopped(stop);
  database_->saveRecord(kZoneName, record, stop);
  // The phone may have deleted the recording while we uploaded: take the record back out.
  if (deletionExists(recordingID, stop)) {
    try {
      database_->deleteRecord(kZoneName, record.recordName, stop);
    } catch (const std::exception&) {
    }
  }
}

void CloudKitArchiveTransport::uploadSegment(std::string_view recordingID, const LocalSegment& segment,
                                             const fs::path& file, std::stop_token stop) {
  std::lock_guard guard(mutex_);
  if (deletionExists(recordingID, stop)) throw LocalIntegrityError(LocalIntegrityError::Case::deleted);
  CloudRecord record = fetchOrCreateRecord("AudioSegment", segmentRecordName(recordingID, segment.filename), stop);
  const std::string* stored = record.stringField("sha256");
  if (stored && *stored != segment.sha256) fail(ArchiveError::Case::invalidCloudData);
  record.fields["recordingID"] = toLowerASCII(std::string(recordingID));
  record.fields["sha256"] = segment.sha256;
  record.fields["audio"] = CloudAsset{file, {}, segment.byteCount};
  saveUnlessDeleted(recordingID, record, stop);
}

void CloudKitArchiveTransport::uploadRecording(const ArchiveRecording& recording, std::stop_token stop) {
  std::lock_guard guard(mutex_);
  const std::string& id = recording.manifest.id;
  if (deletionExists(id, stop)) throw LocalIntegrityError(LocalIntegrityError::Case::deleted);
  CloudRecord record = fetchOrCreateRecord("Recording", recordingRecordName(id), stop);
  record.fields["payload"] = CloudBytes{archivePayload(recording.toJson())};
  record.fields["recordingID"] = toLowerASCII(id);
  saveUnlessDeleted(id, record, stop);
}

template <class Payload>
std::vector<Payload> CloudKitArchiveTransport::payloads(const std::string& type, std::stop_token stop) {
  std::lock_guard guard(mutex_);
  std::vector<Payload> result;
  for (const auto& record : zoneRecords(type, std::nullopt, stop))
    result.push_back(Payload::fromJson(parseJson(payloadOf(record).data)));
  return result;
}

std::vector<ArchiveRecording> CloudKitArchiveTransport::fetchRecordings(std::stop_token stop) {
  return payloads<ArchiveRecording>("Recording", stop);
}

fs::path CloudKitArchiveTransport::downloadSegment(std::string_view recordingID, const LocalSegment& segment,
                                                   std::stop_token stop) {
  std::lock_guard guard(mutex_);
  if (deletionExists(recordingID, stop)) throw LocalIntegrityError(LocalIntegrityError::Case::deleted);
  CloudRecord record = database_->fetchRecord(kZoneName, segmentRecordName(recordingID, segment.filename), stop);
  const std::string* digest = record.stringField("sha256");
  const CloudAsset* audio = record.assetField("audio");
  if (!digest || *digest != segment.sha256 || !audio) fail(ArchiveError::Case::invalidCloudData);
  fs::path copy = temporaryFolder_ / (kDownloadPrefix + makeUUID() + ".m4a");
  // The service's own checksums are not ours: the bytes must be the segment's (hashed as they
  // were written, so the file is not read a second time).
  if (database_->fetchAsset(*audio, copy, stop) != segment.sha256) {
    std::error_code ignored;
    fs::remove(copy, ignored);
    fail(ArchiveError::Case::invalidCloudData);
  }
  return copy;
}

void CloudKitArchiveTransport::uploadDeletion(const ArchiveDeletion& deletion, std::stop_token stop) {
  std::lock_guard guard(mutex_);
  auto uuid = parseUUID(deletion.id);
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
      if (toLowerASCII(earlier->id) != toLowerASCII(deletion.id)) fail(ArchiveError::Case::invalidCloudData);
      merged.segmentFilenames.insert(merged.segmentFilenames.end(), earlier->segmentFilenames.begin(),
                                     earlier->segmentFilenames.end());
      merged.createdAt = std::min(merged.createdAt, earlier->createdAt);
    }
  }
  std::sort(merged.segmentFilenames.begin(), merged.segmentFilenames.end());
  merged.segmentFilenames.erase(std::unique(merged.segmentFilenames.begin(), merged.segmentFilenames.end()),
                                merged.segmentFilenames.end());
  record.fields["payload"] = CloudBytes{archivePayload(merged.toJson())};
  throwIfStopped(stop);
  database_->saveRecord(kZoneName, record, stop);

  std::set<std::string> names = {recordingRecordName(lowerID)};
  for (const auto& filename : merged.segmentFilenames) names.insert(segmentRecordName(lowerID, filename));
  for (const auto& segment : zoneRecords("AudioSegment", lowerID, stop)) names.insert(segment.recordName);
  for (const auto& name : names) {
    // A name built from a file name the phone sent may not be a valid record name: nothing can be
    // stored under it, so there is nothing to remove.
    if (!cloud::isValidRecordName(name)) continue;
    try {
      database_->deleteRecord(kZoneName, name, stop);
    } catch (const CloudError& error) {
      if (!isUnknownItem(error)) throw;
    }
  }
}

std::vector<ArchiveDeletion> CloudKitArchiveTransport::fetchDeletions(std::stop_token stop) {
  return payloads<ArchiveDeletion>("Deletion", stop);
}

}  // namespace sonvella
