#include "platform/cloud/cloudkit_web_services_json.h"

#include "foundation/digest.h"

namespace sonvella::cloud {

using nlohmann::json;

namespace {

[[noreturn]] void malformed(const std::string& what) {
  throw CloudError(CloudErrorKind::invalidResponse, "the service's answer is malformed: " + what);
}

const json& member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) malformed(std::string("\"") + key + "\" is missing");
  return *it;
}

const std::string& stringMember(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_string()) malformed(std::string("\"") + key + "\" is not a string");
  return value.get_ref<const std::string&>();
}

const json& objectOf(const json& value, const char* what) {
  if (!value.is_object()) malformed(std::string(what) + " is not an object");
  return value;
}

// The one entry of an answer's list (answers come one per operation sent).
const json& singleItem(const json& answer, const char* key) {
  const json& list = member(objectOf(answer, "the answer"), key);
  if (!list.is_array()) malformed(std::string("\"") + key + "\" is not a list");
  if (list.size() != 1) malformed(std::string("\"") + key + "\" does not hold exactly one entry");
  return objectOf(list.front(), key);
}

// Outside text for a message: printable, bounded.
std::string plain(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= 300) break;
    out.push_back(c >= 0x20 && c != 0x7f ? static_cast<char>(c) : ' ');
  }
  return out;
}

std::optional<double> retryAfterOf(const json& object) {
  auto it = object.find("retryAfter");
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try {
      size_t used = 0;
      double value = std::stod(it->get<std::string>(), &used);
      if (used == it->get<std::string>().size()) return value;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

bool hasError(const json& item) { return item.contains("serverErrorCode"); }

CloudError errorOf(const json& object, long status) {
  std::string code = object.contains("serverErrorCode") && object["serverErrorCode"].is_string()
                         ? object["serverErrorCode"].get<std::string>()
                         : std::string();
  std::string reason = object.contains("reason") && object["reason"].is_string() ? object["reason"].get<std::string>()
                                                                                 : std::string();
  CloudErrorKind kind = kindOfServerErrorCode(code, status);
  std::optional<std::string> signIn;
  if (kind == CloudErrorKind::authenticationRequired) {
    auto it = object.find("redirectURL");
    if (it != object.end() && it->is_string()) signIn = it->get<std::string>();
  }
  std::string message = "CloudKit " + (code.empty() ? "HTTP " + std::to_string(status) : plain(code));
  if (!reason.empty()) message += ": " + plain(reason);
  if (kind == CloudErrorKind::authenticationRequired) message = "sign-in to iCloud is needed";
  return CloudError(kind, message, retryAfterOf(object), signIn);
}

}  // namespace

json parseAnswer(const std::string& text) {
  // Depth first, in one cheap pass: the parser itself would build any nesting it is given.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kAnswerDepthLimit) malformed("nested too deeply");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) malformed("not valid JSON");
  if (!value.is_object()) malformed("not a JSON object");
  return value;
}

CloudErrorKind kindOfServerErrorCode(const std::string& code, long status) {
  if (code == "AUTHENTICATION_REQUIRED") return CloudErrorKind::authenticationRequired;
  if (code == "AUTHENTICATION_FAILED") return CloudErrorKind::configuration;
  if (code == "ACCESS_DENIED") return CloudErrorKind::accessDenied;
  if (code == "CONFLICT" || code == "EXISTS") return CloudErrorKind::conflict;
  if (code == "NOT_FOUND" || code == "UNKNOWN_ITEM") return CloudErrorKind::unknownItem;
  if (code == "ZONE_NOT_FOUND") return CloudErrorKind::zoneNotFound;
  if (code == "QUOTA_EXCEEDED") return CloudErrorKind::quotaExceeded;
  if (code == "THROTTLED") return CloudErrorKind::throttled;
  if (code == "TRY_AGAIN_LATER") return CloudErrorKind::serviceUnavailable;
  if (code == "INTERNAL_ERROR") return CloudErrorKind::internalError;
  if (code == "BAD_REQUEST" || code == "ATOMIC_ERROR" || code == "VALIDATING_REFERENCE_ERROR" || code == "LIMIT_EXCEEDED")
    return CloudErrorKind::invalidResponse;
  switch (status) {
    case 421: return CloudErrorKind::authenticationRequired;
    case 401: return CloudErrorKind::configuration;
    case 403: return CloudErrorKind::accessDenied;
    case 404: return CloudErrorKind::unknownItem;
    case 409: return CloudErrorKind::conflict;
    case 413: return CloudErrorKind::quotaExceeded;
    case 429: return CloudErrorKind::throttled;
    case 503: return CloudErrorKind::serviceUnavailable;
    default: return status >= 500 ? CloudErrorKind::internalError : CloudErrorKind::invalidResponse;
  }
}

CloudError decodeServiceError(const HttpAnswer& answer, const char* who) {
  json body = json::parse(answer.body, nullptr, false);
  if (answer.body.size() <= 1u << 20 && body.is_object()) return errorOf(body, answer.status);
  if (answer.status == 421)  // a bare 421 is HTTP's "misdirected request", not a sign-in prompt
    return CloudError(CloudErrorKind::networkFailure, std::string(who) + " refused a misdirected request (HTTP 421)");
  CloudErrorKind kind = kindOfServerErrorCode("", answer.status);
  return CloudError(kind, std::string(who) + " answered HTTP " + std::to_string(answer.status));
}

CloudError decodeItemError(const json& item) { return errorOf(item, 200); }

CloudError webAccessNotAllowedError() {
  return CloudError(CloudErrorKind::webAccessNotAllowed,
                    "此 iCloud 账号不允许网页访问（已开启“高级数据保护”，或关闭了“在网页上访问 iCloud 数据”），"
                    "因此无法在这台电脑上登录。请在 Apple 设备的 iCloud 设置中打开网页访问后再试。");
}

json zoneID(const std::string& zoneName) { return {{"zoneName", zoneName}}; }

json encodeFields(const CloudRecord& record) {
  json fields = json::object();
  for (const auto& [key, value] : record.fields) {
    if (const auto* text = std::get_if<std::string>(&value)) fields[key] = {{"value", *text}, {"type", "STRING"}};
    else if (const auto* bytes = std::get_if<CloudBytes>(&value))
      fields[key] = {{"value", base64Encode(bytes->data)}, {"type", "BYTES"}};
  }
  return fields;
}

CloudRecord decodeRecord(const json& item) {
  objectOf(item, "a record");
  CloudRecord record;
  record.recordName = stringMember(item, "recordName");
  if (!isValidRecordName(record.recordName)) malformed("a record name holds characters that are not allowed");
  record.recordType = stringMember(item, "recordType");
  if (auto it = item.find("recordChangeTag"); it != item.end() && !it->is_null()) {
    if (!it->is_string()) malformed("\"recordChangeTag\" is not a string");
    record.recordChangeTag = it->get<std::string>();
  }
  auto fields = item.find("fields");
  if (fields == item.end() || fields->is_null()) return record;
  objectOf(*fields, "\"fields\"");
  for (const auto& [key, field] : fields->items()) {
    objectOf(field, "a field");
    const json& value = member(field, "value");
    auto type = field.find("type");
    // Types this system never writes (numbers, dates, references) are left out.
    std::string kind = type != field.end() && type->is_string() ? type->get<std::string>() : "";
    if (kind == "STRING") {
      if (!value.is_string()) malformed("the STRING field \"" + key + "\" is not a string");
      record.fields[key] = value.get<std::string>();
    } else if (kind == "BYTES") {
      if (!value.is_string()) malformed("the BYTES field \"" + key + "\" is not a string");
      auto bytes = base64Decode(value.get_ref<const std::string&>());
      if (!bytes) malformed("the BYTES field \"" + key + "\" is not Base64");
      record.fields[key] = CloudBytes{std::move(*bytes)};
    } else if (kind == "ASSETID" || kind == "ASSET") {
      objectOf(value, "an asset");
      CloudAsset asset;
      if (auto url = value.find("downloadURL"); url != value.end() && !url->is_null()) {
        if (!url->is_string()) malformed("an asset's \"downloadURL\" is not a string");
        asset.reference = url->get<std::string>();
      }
      if (auto size = value.find("size"); size != value.end() && !size->is_null()) {
        if (!size->is_number_integer() && !size->is_number_unsigned()) malformed("an asset's \"size\" is not a whole number");
        if (size->get<std::int64_t>() < 0) malformed("an asset's \"size\" is negative");
        asset.size = size->get<std::int64_t>();
      }
      record.fields[key] = std::move(asset);
    }
  }
  return record;
}

std::string decodeUserRecordName(const json& answer) {
  const std::string& name = stringMember(objectOf(answer, "the answer"), "userRecordName");
  if (name.empty() || name.size() > 255) malformed("\"userRecordName\" is empty or too long");
  return name;
}

void decodeZoneSaved(const json& answer, const std::string& zoneName) {
  const json& zone = singleItem(answer, "zones");
  if (hasError(zone)) {
    CloudError error = decodeItemError(zone);
    if (error.kind() == CloudErrorKind::conflict) return;  // the zone exists already
    throw error;
  }
  const json& id = objectOf(member(zone, "zoneID"), "\"zoneID\"");
  if (stringMember(id, "zoneName") != zoneName) malformed("the answer names another zone");
}

void decodeSubscriptionSaved(const json& answer, const std::string& subscriptionID) {
  const json& subscription = singleItem(answer, "subscriptions");
  if (hasError(subscription)) {
    CloudError error = decodeItemError(subscription);
    if (error.kind() == CloudErrorKind::conflict) return;  // saved before: the same subscription
    throw error;
  }
  if (stringMember(subscription, "subscriptionID") != subscriptionID) malformed("the answer names another subscription");
}

CloudRecord decodeSingleRecord(const json& answer, const std::string& recordName) {
  const json& item = singleItem(answer, "records");
  if (hasError(item)) throw decodeItemError(item);
  CloudRecord record = decodeRecord(item);
  if (record.recordName != recordName) malformed("the answer names another record");
  return record;
}

void decodeDeleted(const json& answer, const std::string& recordName) {
  const json& item = singleItem(answer, "records");
  if (hasError(item)) throw decodeItemError(item);
  if (stringMember(item, "recordName") != recordName) malformed("the answer names another record");
}

CloudZoneChanges decodeZoneChanges(const json& answer) {
  const json& zone = singleItem(answer, "zones");
  if (hasError(zone)) throw decodeItemError(zone);
  CloudZoneChanges changes;
  changes.syncToken = stringMember(zone, "syncToken");
  if (auto more = zone.find("moreComing"); more != zone.end() && !more->is_null()) {
    if (!more->is_boolean()) malformed("\"moreComing\" is not true or false");
    changes.moreComing = more->get<bool>();
  }
  auto records = zone.find("records");
  if (records == zone.end() || records->is_null()) return changes;
  if (!records->is_array()) malformed("\"records\" is not a list");
  changes.modified.reserve(records->size());
  for (const json& item : *records) {
    objectOf(item, "a record");
    if (hasError(item)) throw decodeItemError(item);
    auto deleted = item.find("deleted");
    if (deleted != item.end() && deleted->is_boolean() && deleted->get<bool>()) {
      const std::string& name = stringMember(item, "recordName");
      if (!isValidRecordName(name)) malformed("a record name holds characters that are not allowed");
      changes.deleted.push_back(name);
    } else {
      changes.modified.push_back(decodeRecord(item));
    }
  }
  return changes;
}

std::map<std::string, std::string> decodeUploadAddresses(const json& answer, const std::string& recordName) {
  const json& tokens = member(objectOf(answer, "the answer"), "tokens");
  if (!tokens.is_array()) malformed("\"tokens\" is not a list");
  std::map<std::string, std::string> addresses;
  for (const json& token : tokens) {
    objectOf(token, "an upload token");
    if (hasError(token)) throw decodeItemError(token);
    if (auto name = token.find("recordName"); name != token.end() && name->is_string() && *name != recordName)
      malformed("an upload address is for another record");
    addresses[stringMember(token, "fieldName")] = stringMember(token, "url");
  }
  return addresses;
}

json decodeUploadReceipt(const json& answer) {
  const json& file = objectOf(member(objectOf(answer, "the answer"), "singleFile"), "\"singleFile\"");
  stringMember(file, "receipt");
  return file;
}

}  // namespace sonvella::cloud
