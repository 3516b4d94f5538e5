#pragma once
// The JSON shapes of CloudKit Web Services as the client reads and writes them. Answers are read
// with simdjson (change feeds are the bulk of the traffic); every decode is strict: a missing key,
// a wrong type or nesting deeper than kAnswerDepthLimit is CloudError invalidResponse.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/cloud/cloud_database.h"

namespace sonvella::cloud {

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::int64_t received = 0;
  std::optional<double> retryAfter;  // the HTTP Retry-After header, in seconds
};

// Outside JSON nests at most this deep.
inline constexpr int kAnswerDepthLimit = 64;

// The decoders below take an answer's body text.

// The error of a non-2xx answer, from its {serverErrorCode, reason, retryAfter, redirectURL} body
// when it has one, else from the HTTP status alone. `who` names the peer in the message. Without
// a retryAfter in the body, the Retry-After header's wait is the error's.
CloudError decodeServiceError(const HttpAnswer& answer, const char* who);
// A per-item error inside a 200 answer.
CloudErrorKind kindOfServerErrorCode(const std::string& code, long status);
// The account does not allow web access ("Access iCloud Data on the Web" off, or Advanced Data
// Protection): a sign-in hands out no token, and a token is refused with ACCESS_DENIED.
CloudError webAccessNotAllowedError();
// The build has no container or API token: a state, told in Chinese with the way on.
CloudError notConfiguredError();

nlohmann::json zoneID(const std::string& zoneName);
// STRING and BYTES fields in the service's form; asset fields are left to the caller.
nlohmann::json encodeFields(const CloudRecord& record);

// The user record name of a users/current answer ({"userRecordName": …}) or of a users/caller
// answer ({"users": [{"userRecordName": …}]}).
std::string decodeUserRecordName(const std::string& answer);
// True when a zones/lookup answer holds the zone, false for its per-zone ZONE_NOT_FOUND.
bool decodeZoneFound(const std::string& answer, const std::string& zoneName);
// A zone save that found the zone already there counts as saved, in either form of answer.
void decodeZoneSaved(const std::string& answer, const std::string& zoneName);
void decodeSubscriptionSaved(const std::string& answer, const std::string& subscriptionID);
// The one record of a lookup or modify answer; its per-item error is thrown.
CloudRecord decodeSingleRecord(const std::string& answer, const std::string& recordName);
// The records of a lookup of `names`: one result per name, in that order. A name the answer
// leaves out is an invalidResponse of that name.
std::vector<CloudRecordResult> decodeRecords(const std::string& answer, const std::vector<std::string>& names);
void decodeDeleted(const std::string& answer, const std::string& recordName);
CloudZoneChanges decodeZoneChanges(const std::string& answer);
// Field name -> upload address.
std::map<std::string, std::string> decodeUploadAddresses(const std::string& answer, const std::string& recordName);
// The "singleFile" receipt of an asset upload, to be put into the record's asset field as is.
nlohmann::json decodeUploadReceipt(const std::string& answer);

}  // namespace sonvella::cloud
