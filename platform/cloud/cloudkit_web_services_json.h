#pragma once
// The JSON shapes of CloudKit Web Services as the client reads and writes them. Every decode is
// strict: a missing key or a wrong type is CloudError invalidResponse, never a crash or a guess.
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
  std::optional<std::string> newToken;  // X-Apple-CloudKit-Web-Auth-Token
  std::int64_t received = 0;
};

// Outside JSON nests at most this deep.
inline constexpr int kAnswerDepthLimit = 64;

// An answer body as a JSON object.
nlohmann::json parseAnswer(const std::string& text);

// The error of a non-2xx answer, from its {serverErrorCode, reason, retryAfter, redirectURL} body
// when it has one, else from the HTTP status alone. `who` names the peer in the message.
CloudError decodeServiceError(const HttpAnswer& answer, const char* who);
// A per-item error inside a 200 answer.
CloudError decodeItemError(const nlohmann::json& item);
CloudErrorKind kindOfServerErrorCode(const std::string& code, long status);
CloudError webAccessNotAllowedError();

nlohmann::json zoneID(const std::string& zoneName);
// STRING and BYTES fields in the service's form; asset fields are left to the caller.
nlohmann::json encodeFields(const CloudRecord& record);
CloudRecord decodeRecord(const nlohmann::json& record);

std::string decodeUserRecordName(const nlohmann::json& answer);
// A zone save that found the zone already there counts as saved, in either form of answer.
void decodeZoneSaved(const nlohmann::json& answer, const std::string& zoneName);
void decodeSubscriptionSaved(const nlohmann::json& answer, const std::string& subscriptionID);
// The one record of a lookup or modify answer; its per-item error is thrown.
CloudRecord decodeSingleRecord(const nlohmann::json& answer, const std::string& recordName);
void decodeDeleted(const nlohmann::json& answer, const std::string& recordName);
CloudZoneChanges decodeZoneChanges(const nlohmann::json& answer);
// Field name -> upload address.
std::map<std::string, std::string> decodeUploadAddresses(const nlohmann::json& answer, const std::string& recordName);
// The "singleFile" receipt of an asset upload, to be put into the record's asset field as is.
nlohmann::json decodeUploadReceipt(const nlohmann::json& answer);

}  // namespace sonvella::cloud
