#pragma once
// The cloud database operations the archive transport needs, in CloudKit's terms: one private
// database of the signed-in user, record zones, records with string, bytes and asset fields, and
// zone change feeds. Two implementations: LocalCloudDatabase (SQLite, the embedded cloud) and
// CloudKitWebServicesDatabase (the user's iCloud over HTTPS).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace sonvella::cloud {

// CloudKit's error kinds, kept apart so callers can act on them.
enum class CloudErrorKind {
  unknownItem,             // CloudKit code 11: no record with that name
  zoneNotFound,            // the zone is missing: prepare again
  conflict,                // the record changed (or exists) on the server since it was read
  throttled,               // retry after retryAfter
  serviceUnavailable,      // retry after retryAfter when given
  authenticationRequired,  // the user must sign in: signInURL says where
  webAccessNotAllowed,     // the account can never sign in on the web (ADP, web access off)
  accessDenied,
  quotaExceeded,           // the user's cloud storage is full
  networkFailure,          // no answer, a cut or stalled transfer, a TLS failure
  invalidResponse,         // an answer we cannot read, or one that breaks our own checks
  configuration,           // bad API token or container, a non-HTTPS address, an unsafe token file
  notConfigured,           // this build has no container or API token: no iCloud at all
  internalError,           // the server failed on its side
};

class CloudError : public std::runtime_error {
 public:
  CloudError(CloudErrorKind kind, const std::string& message, std::optional<double> retryAfter = std::nullopt,
             std::optional<std::string> signInURL = std::nullopt)
      : std::runtime_error(message), kind_(kind), retryAfter_(retryAfter), signInURL_(std::move(signInURL)) {}

  CloudErrorKind kind() const { return kind_; }
  // CloudKit's numeric code for the kind (unknownItem is 11).
  int code() const;
  // Seconds to wait before trying again, when the service said so.
  const std::optional<double>& retryAfter() const { return retryAfter_; }
  // Where the user signs in, for authenticationRequired.
  const std::optional<std::string>& signInURL() const { return signInURL_; }

 private:
  CloudErrorKind kind_;
  std::optional<double> retryAfter_;
  std::optional<std::string> signInURL_;
};

// A file asset. When saving, `file` names the local file whose bytes are uploaded. A fetched
// record's asset carries the backend's `reference` (a download address, or a stored asset's
// digest) and the size; its bytes come through CloudDatabase::fetchAsset.
struct CloudAsset {
  std::optional<std::filesystem::path> file;
  std::string reference;
  std::optional<std::int64_t> size;
  bool operator==(const CloudAsset&) const = default;
};

struct CloudBytes {
  std::string data;
  bool operator==(const CloudBytes&) const = default;
};

using CloudFieldValue = std::variant<std::string, CloudBytes, CloudAsset>;

struct CloudRecord {
  std::string recordName;
  std::string recordType;
  // The server's version of the record; absent for a record not saved yet.
  std::optional<std::string> recordChangeTag;
  std::map<std::string, CloudFieldValue> fields;

  bool operator==(const CloudRecord&) const = default;
  const std::string* stringField(const std::string& key) const;
  const CloudBytes* bytesField(const std::string& key) const;
  const CloudAsset* assetField(const std::string& key) const;
};

struct CloudRecordFailure {
  std::string recordName;
  std::string reason;
  bool operator==(const CloudRecordFailure&) const = default;
};

struct CloudZoneChanges {
  std::vector<CloudRecord> modified;
  std::vector<std::string> deleted;  // record names
  std::vector<CloudRecordFailure> failed;
  std::string syncToken;             // fetch from here next time
  bool moreComing = false;
};

// One name's answer of a record lookup: the record, or the error of that name alone.
struct CloudRecordResult {
  std::string recordName;
  std::optional<CloudRecord> record;
  std::optional<CloudError> error;  // unknownItem when no record has that name
};

enum class CloudAccountStatus { available, noAccount, restricted, couldNotDetermine, temporarilyUnavailable };

// Every operation checks its stop token before it starts and, for transfers, while bytes move;
// a stop ends it with TaskCancellation (foundation/cancellation.h). Errors of the service are
// CloudError; local file errors are std::filesystem::filesystem_error. A request the service
// would refuse as malformed (a zone, record or subscription name failing isValidRecordName, an
// empty record type, a field name that is not letters, digits and "_" starting with a letter, a
// record over kMaxRecordFieldBytes or an asset over kMaxAssetBytes) throws std::invalid_argument
// before anything is sent or stored.
class CloudDatabase {
 public:
  virtual ~CloudDatabase() = default;

  virtual CloudAccountStatus accountStatus(std::stop_token stop) = 0;
  // The current user's record name: the account identifier.
  virtual std::string currentUserRecordName(std::stop_token stop) = 0;

  // Saving an existing zone or subscription again succeeds.
  virtual void saveZone(const std::string& zoneName, std::stop_token stop) = 0;
  // A zone subscription with silent (content-available) notifications.
  virtual void saveZoneSubscription(const std::string& subscriptionID, const std::string& zoneName,
                                    std::stop_token stop) = 0;

  // unknownItem when no record has that name.
  virtual CloudRecord fetchRecord(const std::string& zoneName, const std::string& recordName,
                                  std::stop_token stop) = 0;
  // The records of many names at once, one result per name in that order (the Web Services client
  // asks 200 names per request). Errors of the whole lookup (zone missing, network) are thrown.
  virtual std::vector<CloudRecordResult> fetchRecords(const std::string& zoneName,
                                                      const std::vector<std::string>& recordNames,
                                                      std::stop_token stop);
  // Without a change tag the record is created (conflict when one exists); with one it replaces
  // the server's record of that tag (conflict when the server's has moved on, unknownItem when it
  // is gone). Returns the record as saved, with its new change tag and fetched-form assets.
  virtual CloudRecord saveRecord(const std::string& zoneName, const CloudRecord& record, std::stop_token stop) = 0;
  // unknownItem when no record has that name.
  virtual void deleteRecord(const std::string& zoneName, const std::string& recordName, std::stop_token stop) = 0;

  // Changes since `syncToken` (from the beginning without one), at most `resultsLimit` entries.
  // Only the `desiredKeys` fields are returned; an empty list returns every field. A record
  // changed several times appears once, as it is now (or among `deleted`); a page may hold fewer
  // entries than asked (at most 200, CloudKit's page size; 0 or less asks for that default).
  // A token this database never issued is invalidResponse.
  virtual CloudZoneChanges fetchZoneChanges(const std::string& zoneName, const std::optional<std::string>& syncToken,
                                            const std::vector<std::string>& desiredKeys, int resultsLimit,
                                            std::stop_token stop) = 0;

  // Writes the asset's bytes to `destination` (replaced atomically; nothing is left there on
  // failure) and returns their SHA-256 (lower-case hex), taken as they were written, so a caller
  // that checks them need not read the file again. Bytes that do not match the stored asset's
  // digest are invalidResponse and are never written; an asset no longer stored is unknownItem.
  virtual std::string fetchAsset(const CloudAsset& asset, const std::filesystem::path& destination,
                                 std::stop_token stop) = 0;
};

// CloudKit's own limits: 1 MB per record without its assets, 50 MB per asset.
inline constexpr std::int64_t kMaxRecordFieldBytes = 1000 * 1000;
inline constexpr std::int64_t kMaxAssetBytes = 50 * 1000 * 1000;

// Letters, digits and "_", starting with a letter, at most 255 bytes: CloudKit's field names.
bool isValidFieldName(const std::string& name);

// Record and zone names reach file names and addresses: letters, digits, "-", "_" and ".", 1 to
// 255 bytes, not starting with ".". Both backends refuse other names before doing anything.
bool isValidRecordName(const std::string& name);

}  // namespace sonvella::cloud
