/*
 * Turns the body text of the service's answers into records, change pages and errors, and builds
 * the zone and field JSON that requests carry. A decoder parses the body into a local Parsed,
 * walks it through small accessors that check a type before converting, and copies what it
 * returns, because the views point into the parser's memory. Errors inside a 200 answer and the
 * bodies of failed requests both pass through errorOf, so the same code gives the same kind in
 * either place. No state is kept between calls.
 */
#include "platform/cloud/cloudkit_web_services_json.h"

#include <simdjson.h>

#include "foundation/digest.h"

namespace sonvella::cloud {

using nlohmann::json;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

namespace {

// Shape failures of a decoder end here as invalidResponse. Being noreturn lets the accessors use a
// value right after testing it, without a second branch.
[[noreturn]] void malformed(const std::string& what) {
  throw CloudError(CloudErrorKind::invalidResponse, "the service's answer is malformed: " + what);
}

std::string quote(std::string_view key) { return "\"" + std::string(key) + "\""; }

// One parsed answer; elements stay valid while it lives.
class Parsed {
 public:
  // The depth limit is handed over with allocate, so that call has to come before parse. Reserving
  // for at least 64 bytes keeps an empty body from asking for no capacity at all; it then fails in
  // parse as not valid JSON.
  explicit Parsed(const std::string& text) {
    if (parser_.allocate(std::max<size_t>(text.size(), 64), kAnswerDepthLimit)) malformed("too large to read");
    auto error = parser_.parse(text).get(root_);
    if (error == simdjson::DEPTH_ERROR) malformed("nested too deeply");
    if (error) malformed("not valid JSON");
    if (root_.type() != element_type::OBJECT) malformed("not a JSON object");
  }
  // The constructor has already refused a root of another type, so this conversion cannot fail.
  object root() const { return object(root_); }

 private:
  // Owns the memory that root_ and the string views taken from it refer to; text has to be copied
  // out before the Parsed goes out of scope.
  simdjson::dom::parser parser_;
  element root_;
};

// A key whose value is null still counts as found here; callers for whom null means absent use
// present instead.
std::optional<element> find(object o, std::string_view key) {
  element value;
  if (o[key].get(value)) return std::nullopt;
  return value;
}

// A key that is present and not null.
std::optional<element> present(object o, std::string_view key) {
  auto value = find(o, key);
  if (!value || value->is_null()) return std::nullopt;
  return value;
}

// Lets a null through, which the type check that follows (stringOf, objectOf, a list test) then
// refuses.
element member(object o, std::string_view key) {
  auto value = find(o, key);
  if (!value) malformed(quote(key) + " is missing");
  return *value;
}

// Tests the type first because simdjson's own conversion would throw simdjson_error, which
// handlers of CloudError do not catch.
object objectOf(element e, const std::string& what) {
  if (e.type() != element_type::OBJECT) malformed(what + " is not an object");
  return object(e);
}

std::string_view stringOf(element e, std::string_view key) {
  if (e.type() != element_type::STRING) malformed(quote(key) + " is not a string");
  return std::string_view(e);
}

std::string_view stringMember(object o, std::string_view key) { return stringOf(member(o, key), key); }

// The one entry of an answer's list (answers come one per operation sent).
object singleItem(object answer, const char* key) {
  // An empty list and a list of two are both refused: with one operation sent, neither says which
  // entry is its result.
  element list = member(answer, key);
  if (list.type() != element_type::ARRAY) malformed(quote(key) + " is not a list");
  array items(list);
  if (items.size() != 1) malformed(quote(key) + " does not hold exactly one entry");
  return objectOf(items.at(0), quote(key));
}

// Outside text for a message: printable, bounded.
std::string plain(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // The bound counts bytes, not characters. Control characters become spaces, so a line break in
    // a reason cannot split a message; bytes from 0x80 up pass, which keeps UTF-8 text.
    if (out.size() >= 300) break;
    out.push_back(c >= 0x20 && c != 0x7f ? static_cast<char>(c) : ' ');
  }
  return out;
}

// Takes a number, or a string that is a number to its last character: "30" gives 30, while "30s"
// stops after two of three characters and gives no hint. An empty string makes stod throw and ends
// the same way.
std::optional<double> retryAfterOf(object o) {
  auto value = present(o, "retryAfter");
  if (!value) return std::nullopt;
  if (value->is_number()) return double(value->get_double());
  if (value->is_string()) {
    std::string text{std::string_view(*value)};
    try {
      size_t used = 0;
      double seconds = std::stod(text, &used);
      if (used == text.size()) return seconds;
    } catch (const std::exception&) {
      // Not a number of seconds: no hint, and the caller's own back-off applies.
    }
  }
  return std::nullopt;
}

// Presence is enough, whatever the value's type. A code that is not a string reads as empty in
// errorOf, and with status 200 that becomes invalidResponse.
bool hasError(object item) { return find(item, "serverErrorCode").has_value(); }

// Lenient, unlike stringMember: a detail of the wrong type reads as empty, so a badly formed
// reason does not hide the error it belongs to.
std::string optionalText(object o, std::string_view key) {
  auto value = find(o, key);
  return value && value->is_string() ? std::string(std::string_view(*value)) : std::string();
}

// ACCESS_DENIED for the private database of an account that keeps it off the web, as in
// "private db access disabled for this account".
bool deniesWebAccess(const std::string& code, const std::string& reason) {
  // Both words have to appear, in any letter case; an ACCESS_DENIED with another reason stays a
  // plain accessDenied. The cast to unsigned char is needed because tolower is undefined for
  // negative values.
  if (code != "ACCESS_DENIED") return false;
  std::string text;
  for (char c : reason) text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return text.find("private") != std::string::npos && text.find("disabled") != std::string::npos;
}

CloudError errorOf(object o, long status) {
  std::string code = optionalText(o, "serverErrorCode");
  std::string reason = optionalText(o, "reason");
  // Has to run before the general mapping, which would turn the same code into accessDenied and
  // lose the advice on how to switch web access on.
  if (deniesWebAccess(code, reason)) return webAccessNotAllowedError();
  CloudErrorKind kind = kindOfServerErrorCode(code, status);
  std::optional<std::string> signIn;
  if (kind == CloudErrorKind::authenticationRequired) {
    std::string url = optionalText(o, "redirectURL");
    if (!url.empty()) signIn = url;
  }
  // The status is named just when no code came: THROTTLED with the reason "slow" gives "CloudKit
  // THROTTLED: slow", an object without a code at status 502 gives "CloudKit HTTP 502".
  std::string message = "CloudKit " + (code.empty() ? "HTTP " + std::to_string(status) : plain(code));
  if (!reason.empty()) message += ": " + plain(reason);
  if (kind == CloudErrorKind::authenticationRequired) message = "sign-in to iCloud is needed";
  return CloudError(kind, message, retryAfterOf(o), signIn);
}

CloudRecord decodeRecord(object item) {
  CloudRecord record;
  record.recordName = std::string(stringMember(item, "recordName"));
  // Checked before anything else is read, so a decoded record does not carry a name such as
  // "../../x" to code that may build a path from it.
  if (!isValidRecordName(record.recordName)) malformed("a record name holds characters that are not allowed");
  record.recordType = std::string(stringMember(item, "recordType"));
  if (auto tag = present(item, "recordChangeTag")) record.recordChangeTag = std::string(stringOf(*tag, "recordChangeTag"));
  auto fields = present(item, "fields");
  // A record without fields is valid and comes back with its name, type and tag.
  if (!fields) return record;
  for (auto [key, field] : objectOf(*fields, "\"fields\"")) {
    object entry = objectOf(field, "a field");
    // {"value": null} is an absent field.
    auto given = present(entry, "value");
    if (!given) continue;
    element value = *given;
    // Types this system never writes (numbers, dates, references) are left out.
    std::string_view type;
    // With no type, or one that is not a string, this stays empty, matches none of the branches
    // below, and the field is dropped without an error.
    if (auto given = find(entry, "type"); given && given->is_string()) type = std::string_view(*given);
    std::string name(key);
    if (type == "STRING") {
      if (value.type() != element_type::STRING) malformed("the STRING field " + quote(key) + " is not a string");
      record.fields.emplace(std::move(name), std::string(std::string_view(value)));
    } else if (type == "BYTES") {
      if (value.type() != element_type::STRING) malformed("the BYTES field " + quote(key) + " is not a string");
      auto bytes = base64Decode(std::string_view(value));
      if (!bytes) malformed("the BYTES field " + quote(key) + " is not Base64");
      record.fields.emplace(std::move(name), CloudBytes{std::move(*bytes)});
    } else if (type == "ASSETID" || type == "ASSET") {
      object file = objectOf(value, "an asset");
      CloudAsset asset;
      // Address and size are both optional; what the answer leaves out keeps the value a fresh
      // CloudAsset has.
      if (auto url = present(file, "downloadURL")) asset.reference = std::string(stringOf(*url, "downloadURL"));
      if (auto size = present(file, "size")) {
        // simdjson reports UINT64 just for numbers too large for int64, so 9223372036854775808
        // passes this test and is refused by the next one, as is -1 for its sign. 19.0 is a double
        // and is refused here.
        if (size->type() != element_type::INT64 && size->type() != element_type::UINT64)
          malformed("an asset's \"size\" is not a whole number");
        if (size->type() == element_type::UINT64 || int64_t(*size) < 0) malformed("an asset's \"size\" is out of range");
        asset.size = int64_t(*size);
      }
      record.fields.emplace(std::move(name), std::move(asset));
    }
  }
  return record;
}

}  // namespace

// A known code decides before the status is looked at. Item errors are passed with status 200, so
// an unknown code there ends as invalidResponse; the same unknown code at 503 would be
// serviceUnavailable.
CloudErrorKind kindOfServerErrorCode(const std::string& code, long status) {
  if (code == "AUTHENTICATION_REQUIRED") return CloudErrorKind::authenticationRequired;
  if (code == "AUTHENTICATION_FAILED") return CloudErrorKind::configuration;
  if (code == "ACCESS_DENIED") return CloudErrorKind::accessDenied;
  // decodeZoneSaved and decodeSubscriptionSaved take this kind as "already there", so a code added
  // here also turns into success for them.
  if (code == "CONFLICT" || code == "EXISTS") return CloudErrorKind::conflict;
  if (code == "NOT_FOUND" || code == "UNKNOWN_ITEM") return CloudErrorKind::unknownItem;
  if (code == "ZONE_NOT_FOUND") return CloudErrorKind::zoneNotFound;
  if (code == "QUOTA_EXCEEDED") return CloudErrorKind::quotaExceeded;
  if (code == "THROTTLED") return CloudErrorKind::throttled;
  if (code == "TRY_AGAIN_LATER") return CloudErrorKind::serviceUnavailable;
  if (code == "INTERNAL_ERROR") return CloudErrorKind::internalError;
  // Listed although invalidResponse is also the fallback: without this, a BAD_REQUEST sent with a
  // 5xx status would be judged by that status.
  if (code == "BAD_REQUEST" || code == "ATOMIC_ERROR" || code == "VALIDATING_REFERENCE_ERROR" || code == "LIMIT_EXCEEDED")
    return CloudErrorKind::invalidResponse;
  switch (status) {
    // Reached for a 421 whose body is a JSON object; decodeServiceError deals with a bare 421
    // before it asks for a kind.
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
  // A body above 1 MiB is not parsed at all and the status alone decides.
  if (answer.body.size() <= 1u << 20) {
    std::optional<CloudError> error;
    try {
      Parsed parsed(answer.body);
      error = errorOf(parsed.root(), answer.status);
    } catch (const CloudError&) {
      // Not a JSON error body: judged by the status alone.
    }
    // A wait given in the body wins over the header. Otherwise the error is built again with the
    // header's wait, keeping kind, message and sign-in address.
    if (error && !error->retryAfter() && answer.retryAfter)
      return CloudError(error->kind(), error->what(), answer.retryAfter, error->signInURL());
    if (error) return *error;
  }
  if (answer.status == 421)  // a bare 421 is HTTP's "misdirected request", not a sign-in prompt
    return CloudError(CloudErrorKind::networkFailure, std::string(who) + " refused a misdirected request (HTTP 421)");
  // The empty code matches no name, which leaves the status switch: 429 becomes throttled and
  // carries the header's wait.
  CloudErrorKind kind = kindOfServerErrorCode("", answer.status);
  return CloudError(kind, std::string(who) + " answered HTTP " + std::to_string(answer.status), answer.retryAfter);
}

CloudError webAccessNotAllowedError() {
  return CloudError(CloudErrorKind::webAccessNotAllowed,
                    "此 iCloud 账号未开启网页访问，无法在这台电脑接收录音。请在 iPhone 的“设置”>“Apple 账户”>“iCloud”中，"
                    "或在 iCloud 网站的账户设置中，打开“通过网页访问 iCloud 数据”（开启了“高级数据保护”的账号需先打开此项），"
                    "然后重新登录。");
}

CloudError notConfiguredError() {
  return CloudError(CloudErrorKind::notConfigured,
                    "这个版本未配置 iCloud 访问，无法直接从 iCloud 接收录音。可以用 --cloud FILE 指定云端数据库文件来接收录音。");
}

// The inner braces are a key and its value, so nlohmann builds the object {"zoneName": …} and not
// a list.
json zoneID(const std::string& zoneName) { return {{"zoneName", zoneName}}; }

// Starts from an empty object, so a record with nothing but assets gives {} and not null, and the
// caller can add its asset fields to it.
json encodeFields(const CloudRecord& record) {
  json fields = json::object();
  for (const auto& [key, value] : record.fields) {
    if (const auto* text = std::get_if<std::string>(&value)) fields[key] = {{"value", *text}, {"type", "STRING"}};
    else if (const auto* bytes = std::get_if<CloudBytes>(&value))
      fields[key] = {{"value", base64Encode(bytes->data)}, {"type", "BYTES"}};
  }
  return fields;
}

std::string decodeUserRecordName(const std::string& answer) {
  Parsed parsed(answer);
  object user = parsed.root();
  // users/caller answers {"users": [one identity]}; users/current the user dictionary itself.
  if (!find(user, "userRecordName") && find(user, "users")) user = singleItem(user, "users");
  std::string_view name = stringMember(user, "userRecordName");
  // Bounds an identifier that comes from outside: 1 to 255 bytes are accepted.
  if (name.empty() || name.size() > 255) malformed("\"userRecordName\" is empty or too long");
  return std::string(name);
}

bool decodeZoneFound(const std::string& answer, const std::string& zoneName) {
  Parsed parsed(answer);
  object zone = singleItem(parsed.root(), "zones");
  if (hasError(zone)) {
    CloudError error = errorOf(zone, 200);
    // Both kinds mean the zone is missing, which is an answer to the question asked. Other errors
    // are thrown, so a refused or throttled lookup is not mistaken for a missing zone.
    if (error.kind() == CloudErrorKind::zoneNotFound || error.kind() == CloudErrorKind::unknownItem) return false;
    throw error;
  }
  if (stringMember(objectOf(member(zone, "zoneID"), "\"zoneID\""), "zoneName") != zoneName)
    malformed("the answer names another zone");
  return true;
}

void decodeZoneSaved(const std::string& answer, const std::string& zoneName) {
  Parsed parsed(answer);
  object zone = singleItem(parsed.root(), "zones");
  if (hasError(zone)) {
    CloudError error = errorOf(zone, 200);
    // Handles a conflict told as the zone's own entry inside a 200 answer; other item errors are
    // passed on.
    if (error.kind() == CloudErrorKind::conflict) return;  // the zone exists already
    throw error;
  }
  if (stringMember(objectOf(member(zone, "zoneID"), "\"zoneID\""), "zoneName") != zoneName)
    malformed("the answer names another zone");
}

void decodeSubscriptionSaved(const std::string& answer, const std::string& subscriptionID) {
  Parsed parsed(answer);
  object subscription = singleItem(parsed.root(), "subscriptions");
  if (hasError(subscription)) {
    CloudError error = errorOf(subscription, 200);
    if (error.kind() == CloudErrorKind::conflict) return;  // saved before: the same subscription
    throw error;
  }
  if (stringMember(subscription, "subscriptionID") != subscriptionID) malformed("the answer names another subscription");
}

CloudRecord decodeSingleRecord(const std::string& answer, const std::string& recordName) {
  Parsed parsed(answer);
  object item = singleItem(parsed.root(), "records");
  // Tested before decoding: an error entry need not have a recordType, and decodeRecord would then
  // report it as malformed and hide a kind such as unknownItem.
  if (hasError(item)) throw errorOf(item, 200);
  CloudRecord record = decodeRecord(item);
  if (record.recordName != recordName) malformed("the answer names another record");
  return record;
}

std::vector<CloudRecordResult> decodeRecords(const std::string& answer, const std::vector<std::string>& names) {
  Parsed parsed(answer);
  element list = member(parsed.root(), "records");
  if (list.type() != element_type::ARRAY) malformed("\"records\" is not a list");
  // Indexed by name so the answer may come in any order. For names a, b, c and an answer holding
  // c, a, the results are a, an invalidResponse for b, then c. Records nobody asked for are
  // ignored.
  std::map<std::string, CloudRecordResult, std::less<>> found;
  for (element entry : array(list)) {
    object item = objectOf(entry, "a record");
    auto given = find(item, "recordName");
    if (!given || !given->is_string()) malformed("a record has no name");
    std::string name{std::string_view(*given)};
    // An item's error becomes that name's result and the others stand. A record that does not
    // decode throws instead and fails the whole lookup, unlike in decodeZoneChanges.
    if (hasError(item)) found.insert_or_assign(name, CloudRecordResult{name, std::nullopt, errorOf(item, 200)});
    else found.insert_or_assign(name, CloudRecordResult{name, decodeRecord(item), std::nullopt});
  }
  std::vector<CloudRecordResult> results;
  results.reserve(names.size());
  for (const auto& name : names) {
    auto it = found.find(name);
    if (it != found.end()) results.push_back(std::move(it->second));
    else results.push_back({name, std::nullopt, CloudError(CloudErrorKind::invalidResponse, "the answer leaves a record out")});
  }
  return results;
}

void decodeDeleted(const std::string& answer, const std::string& recordName) {
  Parsed parsed(answer);
  object item = singleItem(parsed.root(), "records");
  // Deleting a record the service does not have is thrown as unknownItem, not counted as done.
  if (hasError(item)) throw errorOf(item, 200);
  if (stringMember(item, "recordName") != recordName) malformed("the answer names another record");
}

// Failures come at two levels: a zone error, a missing syncToken or a wrong type of moreComing or
// records throws, while a bad entry goes to failed and the page, with its token, is still
// returned.
CloudZoneChanges decodeZoneChanges(const std::string& answer) {
  Parsed parsed(answer);
  object zone = singleItem(parsed.root(), "zones");
  if (hasError(zone)) throw errorOf(zone, 200);
  CloudZoneChanges changes;
  changes.syncToken = std::string(stringMember(zone, "syncToken"));
  if (auto more = present(zone, "moreComing")) {
    if (more->type() != element_type::BOOL) malformed("\"moreComing\" is not true or false");
    changes.moreComing = bool(*more);
  }
  auto records = present(zone, "records");
  if (!records) return changes;
  if (records->type() != element_type::ARRAY) malformed("\"records\" is not a list");
  changes.modified.reserve(array(*records).size());
  for (element entry : array(*records)) {
    // One entry the archive cannot use is reported by name; the rest of the page stands.
    std::string name;
    try {
      object item = objectOf(entry, "a record");
      // Kept outside the try so the handler can name the entry. It is made printable since it has
      // not been checked yet, and stays empty when the entry is no object or has no name.
      if (auto given = find(item, "recordName"); given && given->is_string()) name = plain(std::string_view(*given));
      if (hasError(item)) {
        CloudError error = errorOf(item, 200);
        changes.failed.push_back({name, error.what()});
        continue;
      }
      auto deleted = find(item, "deleted");
      // Looked at before decodeRecord, because a deletion need not carry a recordType. A value
      // other than true leaves the entry to be decoded as a record.
      if (deleted && deleted->type() == element_type::BOOL && bool(*deleted)) {
        std::string deletedName(stringMember(item, "recordName"));
        // This branch bypasses decodeRecord, so the name rule is applied again; a deletion of
        // "a/b" ends in failed.
        if (!isValidRecordName(deletedName)) malformed("a record name holds characters that are not allowed");
        changes.deleted.push_back(std::move(deletedName));
      } else {
        changes.modified.push_back(decodeRecord(item));
      }
    } catch (const CloudError& error) {
      changes.failed.push_back({name, error.what()});
    }
  }
  return changes;
}

std::map<std::string, std::string> decodeUploadAddresses(const std::string& answer, const std::string& recordName) {
  Parsed parsed(answer);
  element tokens = member(parsed.root(), "tokens");
  if (tokens.type() != element_type::ARRAY) malformed("\"tokens\" is not a list");
  std::map<std::string, std::string> addresses;
  for (element entry : array(tokens)) {
    object token = objectOf(entry, "an upload token");
    // One refused field fails the whole request, so a record is not saved with part of its assets.
    if (hasError(token)) throw errorOf(token, 200);
    // An entry without a recordName is accepted; one that names another record is refused.
    if (auto name = find(token, "recordName"); name && name->is_string() && std::string_view(*name) != recordName)
      malformed("an upload address is for another record");
    addresses[std::string(stringMember(token, "fieldName"))] = std::string(stringMember(token, "url"));
  }
  return addresses;
}

json decodeUploadReceipt(const std::string& answer) {
  Parsed parsed(answer);
  element receipt = member(parsed.root(), "singleFile");
  // Called for its checks alone: the upload counts as answered when a receipt string is there. The
  // whole object is returned, including keys this code does not know.
  stringMember(objectOf(receipt, "\"singleFile\""), "receipt");
  // Handed back to the service as it came.
  return json::parse(simdjson::minify(receipt));
}

}  // namespace sonvella::cloud
