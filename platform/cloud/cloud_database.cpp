/*
 * Supplies the backend-independent parts of the cloud layer: numeric codes for errors, typed
 * access to record fields, a default batch lookup and the name checks. The batch lookup is built
 * on the virtual fetchRecord, so a backend that implements only the single fetch still answers
 * many names. The name checks are pure functions that return false and leave throwing to the
 * caller.
 */
#include "platform/cloud/cloud_database.h"

namespace sonvella::cloud {

// Several kinds share a code (8, 9 and 1 each stand for two), so the number cannot be turned back
// into a kind; branch on kind() instead.
int CloudError::code() const {
  // CKError codes of the native framework, so messages and logs match what CloudKit users know.
  switch (kind_) {
    case CloudErrorKind::unknownItem: return 11;
    case CloudErrorKind::zoneNotFound: return 26;
    case CloudErrorKind::conflict: return 14;
    case CloudErrorKind::throttled: return 7;
    case CloudErrorKind::serviceUnavailable: return 6;
    case CloudErrorKind::authenticationRequired: return 9;
    case CloudErrorKind::webAccessNotAllowed: return 9;
    case CloudErrorKind::accessDenied: return 10;
    case CloudErrorKind::quotaExceeded: return 25;
    case CloudErrorKind::networkFailure: return 4;
    case CloudErrorKind::invalidResponse: return 1;
    case CloudErrorKind::configuration: return 8;
    case CloudErrorKind::notConfigured: return 8;
    case CloudErrorKind::internalError: return 1;
  }
  return 1;
}

// Null means either no such key or a value of another type. The pointer refers into the map, so it
// dies with the record or that entry.
template <typename T>
static const T* field(const std::map<std::string, CloudFieldValue>& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : std::get_if<T>(&it->second);
}

const std::string* CloudRecord::stringField(const std::string& key) const { return field<std::string>(fields, key); }
const CloudBytes* CloudRecord::bytesField(const std::string& key) const { return field<CloudBytes>(fields, key); }
const CloudAsset* CloudRecord::assetField(const std::string& key) const { return field<CloudAsset>(fields, key); }

std::vector<CloudRecordResult> CloudDatabase::fetchRecords(const std::string& zoneName,
                                                           const std::vector<std::string>& recordNames,
                                                           std::stop_token stop) {
  std::vector<CloudRecordResult> results;
  results.reserve(recordNames.size());
  for (const auto& name : recordNames) {
    try {
      results.push_back({name, fetchRecord(zoneName, name, stop), std::nullopt});
    } catch (const CloudError& error) {
      // Only a missing record becomes that name's result; any other error ends the lookup and
      // drops the results gathered so far.
      if (error.kind() != CloudErrorKind::unknownItem) throw;
      results.push_back({name, std::nullopt, error});
    }
  }
  return results;
}

bool isValidRecordName(const std::string& name) {
  // Refusing a leading dot also rules out "." and "..", which matter because names reach file
  // names; "a..b" passes.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

bool isValidFieldName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The empty check above makes front() valid here. "a_1" passes, "_a" and "1a" do not.
  if (!letter(static_cast<unsigned char>(name.front()))) return false;
  for (unsigned char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

}  // namespace sonvella::cloud
