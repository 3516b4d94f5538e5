/*
 * Talks to CloudKit's web service over HTTPS for one container: zones, subscriptions, records and
 * the files attached to them. The zone and record operations check their names, build a JSON body
 * and run inside retrying, which repeats them after a wait named by the service; call and callOnce
 * send the request, and the decode functions turn the answer into values or a CloudError. callOnce
 * holds apiMutex_ and the token's lock from reading the sign-in token until its replacement is
 * stored, so API requests go out one at a time. Asset bytes use a second client under assetMutex_.
 * accountStatus leaves the user name it read in justReadUser_ for the next currentUserRecordName
 * to take.
 */
#include "platform/cloud/cloudkit_web_services_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "foundation/cancellation.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_writer.h"
#include "foundation/uuid.h"
#include "platform/cloud/cloudkit_web_services_json.h"
#include "platform/http/https_client.h"

#ifndef SONVELLA_CLOUDKIT_CONTAINER
#define SONVELLA_CLOUDKIT_CONTAINER ""
#endif
#ifndef SONVELLA_CLOUDKIT_ENVIRONMENT
// The constructor accepts only "development" and "production", so a build that overrides this must
// use one of the two.
#define SONVELLA_CLOUDKIT_ENVIRONMENT "production"
#endif
#ifndef SONVELLA_CLOUDKIT_API_TOKEN
#define SONVELLA_CLOUDKIT_API_TOKEN ""
#endif

namespace sonvella::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 1,048,576 bytes for the receipt an asset host sends back after an upload; it does not bound the
// upload itself.
constexpr std::size_t kUploadAnswerLimit = 1u << 20;

// Wall-clock seconds since the Unix epoch. The value is stored with the token and read by later
// processes, where a steady clock's reading would mean nothing.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The process environment wins over the built-in value. A variable that is set but empty counts as
// unset, so it cannot blank out what the build supplied.
std::string setting(const char* name, const char* builtIn) {
  const char* value = std::getenv(name);
  return value && *value ? value : builtIn;
}

// Transfer failures as the cloud's errors; messages never name the address (it carries tokens).
CloudError transferFailure(const http::TransferError& error) {
  // An answer that outgrew its request's limit is the answer's fault and not the network's, so it
  // gets its own kind. The error's text completes the sentence begun here.
  if (error.kind() == http::TransferError::Kind::oversized)
    return CloudError(CloudErrorKind::invalidResponse, std::string("the service's ") + error.what());
  if (error.kind() == http::TransferError::Kind::notHttps)
    return CloudError(CloudErrorKind::configuration, error.what());
  // networkFailure is not among the kinds that retrying repeats, so a lost connection reaches the
  // caller at once.
  return CloudError(CloudErrorKind::networkFailure, error.what());
}

// Both clients get the same options. Limits on size and total time differ per call and are set on
// each request instead.
http::ClientOptions clientOptions(const CloudKitWebServicesConfiguration& configuration) {
  http::ClientOptions options;
  options.certificateAuthorities = configuration.certificateAuthorities;
  options.connectTimeout = configuration.connectTimeout;
  options.stallTimeout = configuration.stallTimeout;
  options.minimumBytesPerSecond = configuration.minimumBytesPerSecond;
  options.rateWindow = configuration.rateWindow;
  return options;
}

// HTTP header names carry no case. The sizes are compared first because this form of std::equal
// would read past a shorter second range, and the casts are there because tolower is undefined for
// negative char values.
bool equalsIgnoringCase(std::string_view name, std::string_view expected) {
  return name.size() == expected.size() && std::equal(name.begin(), name.end(), expected.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Both names a rotated web auth token has been seen under.
bool isTokenHeader(std::string_view name) {
  return equalsIgnoringCase(name, "X-Apple-CloudKit-Web-Auth-Token") ||
         equalsIgnoringCase(name, "X-Apple-CloudKit-Session");
}

bool isRetryAfterHeader(std::string_view name) { return equalsIgnoringCase(name, "Retry-After"); }

// Other 3xx statuses, such as 304, are not followed; fetchAsset then treats them as errors like
// any status outside 200 to 299.
bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The predicate is never true, so the wait ends only when the time is up or a stop is requested.
// The mutex is local and guards nothing; the condition variable merely needs one, and the _any
// form is used because it accepts a stop token. The last check turns a stop into an exception, so
// no further attempt follows it.
void waitBeforeRetry(const std::stop_token& stop, double seconds) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
  throwIfStopped(stop);
}

// Runs one operation again after the wait the service asked for, a bounded number of times.
template <class F>
auto retrying(const CloudKitWebServicesConfiguration& configuration, const std::stop_token& stop, F&& operation)
    -> decltype(operation()) {
  // attempt counts the retries already made. With a retryLimit of 3 the operation runs at most
  // four times: attempts 0, 1 and 2 may wait and go round again, and a failure in attempt 3 is
  // rethrown.
  for (int attempt = 0;; ++attempt) {
    throwIfStopped(stop);
    try {
      return operation();
    } catch (const CloudError& error) {
      // All conditions must hold for a repeat: a passing kind of error, a wait named by the
      // service, a wait within longestRetryWait, and attempts left. A throttled answer without a
      // wait is rethrown, since no delay is invented here.
      bool transient = error.kind() == CloudErrorKind::throttled || error.kind() == CloudErrorKind::serviceUnavailable ||
                       error.kind() == CloudErrorKind::internalError;
      const auto& wait = error.retryAfter();
      if (!transient || !wait || *wait < 0 || *wait > static_cast<double>(configuration.longestRetryWait.count()) ||
          attempt >= configuration.retryLimit)
        throw;
      // The locks taken in callOnce were released as the exception left it, so other requests can
      // go ahead during this wait.
      waitBeforeRetry(stop, *wait);
    }
  }
}

// Holds the token's lock for one request; waiting for another process's request ends on a stop.
class TokenTurn {
 public:
  // Polls every 20 ms instead of blocking, so that a stop is noticed between tries. If
  // throwIfStopped throws, the object was never constructed and its destructor does not run, so a
  // lock that was not obtained is not released.
  TokenTurn(FileLock& lock, const std::stop_token& stop) : lock_(lock) {
    while (!lock_.tryLock()) {
      throwIfStopped(stop);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TokenTurn() { lock_.unlock(); }
  // A copy would release the same lock a second time, possibly while another request holds it.
  TokenTurn(const TokenTurn&) = delete;
  TokenTurn& operator=(const TokenTurn&) = delete;

 private:
  // Borrowed: the lock belongs to the token store and must outlive this object.
  FileLock& lock_;
};

// A bad name is the caller's mistake, so it is reported as invalid_argument and not as a
// CloudError. The operations call this before their first request and outside retrying.
void checkName(const std::string& name, const char* what) {
  if (!isValidRecordName(name))
    throw std::invalid_argument(std::string("the ") + what + " \"" + name +
                                "\" may only hold letters, digits, \"-\", \"_\" and \".\"");
}

}  // namespace

// Fills in three settings and leaves the rest at their defaults. Nothing is checked here; the
// database's constructor does that.
CloudKitWebServicesConfiguration CloudKitWebServicesConfiguration::fromBuildSettings() {
  CloudKitWebServicesConfiguration configuration;
  configuration.containerID = setting("SONVELLA_CLOUDKIT_CONTAINER", SONVELLA_CLOUDKIT_CONTAINER);
  configuration.environment = setting("SONVELLA_CLOUDKIT_ENVIRONMENT", SONVELLA_CLOUDKIT_ENVIRONMENT);
  configuration.apiToken = setting("SONVELLA_CLOUDKIT_API_TOKEN", SONVELLA_CLOUDKIT_API_TOKEN);
  return configuration;
}

// The check for a missing container or token comes first, so an unconfigured build gets its own
// error and not a complaint about a malformed identifier. Every check precedes the creation of the
// clients.
CloudKitWebServicesDatabase::CloudKitWebServicesDatabase(CloudKitWebServicesConfiguration configuration,
                                                         WebAuthTokenStore tokens)
    : configuration_(std::move(configuration)), tokens_(std::move(tokens)) {
  // A build without a container or API token is a state the person is told about in Chinese.
  if (configuration_.containerID.empty() || configuration_.apiToken.empty()) throw notConfiguredError();
  // Required because address puts the API token and the sign-in token into the query string, which
  // plain http would expose.
  if (!http::isHttpsAddress(configuration_.serviceURL))
    throw CloudError(CloudErrorKind::configuration, "the CloudKit service address must be an https address");
  while (!configuration_.serviceURL.empty() && configuration_.serviceURL.back() == '/')
    configuration_.serviceURL.pop_back();
  // The identifier goes into the request path without escaping, so its characters have to be
  // limited here.
  if (!isValidRecordName(configuration_.containerID))
    throw CloudError(CloudErrorKind::configuration, "no valid CloudKit container identifier is configured");
  if (configuration_.environment != "development" && configuration_.environment != "production")
    throw CloudError(CloudErrorKind::configuration, "the CloudKit environment must be development or production");
  // Separate clients with separate mutexes let a long asset transfer on one thread run beside API
  // requests on another.
  api_ = std::make_unique<http::Client>(clientOptions(configuration_));
  assets_ = std::make_unique<http::Client>(clientOptions(configuration_));
}

CloudKitWebServicesDatabase::~CloudKitWebServicesDatabase() = default;

// Only the two tokens are percent-encoded. The database and the operation go in as they stand,
// because an operation such as "zones/lookup" needs its slash; pass fixed paths here, not text
// from outside.
std::string CloudKitWebServicesDatabase::address(const std::string& database, const std::string& operation,
                                                 const std::optional<WebAuthToken>& token) const {
  std::string url = configuration_.serviceURL + "/database/1/" + configuration_.containerID + "/" +
                    configuration_.environment + "/" + database + "/" + operation +
                    "?ckAPIToken=" + http::percentEncode(configuration_.apiToken);
  if (token) url += "&ckWebAuthToken=" + http::percentEncode(token->value);
  return url;
}

// One request to the private database, with a null body sent as an empty one. The null last
// argument makes every refusal an exception, and repeating is left to the caller's retrying.
std::string CloudKitWebServicesDatabase::call(const char* method, const std::string& operation,
                                              const nlohmann::json* body, std::stop_token stop) {
  return callOnce(method, "private", operation, body ? writeJson(*body) : std::string(), stop, nullptr);
}

// Sends one request and returns the body of a 2xx answer; other answers throw. When missing is
// given, a refusal that looks like an endpoint not served sets it to true and returns an empty
// string. It is not set to false otherwise, so the caller must initialise it.
std::string CloudKitWebServicesDatabase::callOnce(const char* method, const std::string& database,
                                                  const std::string& operation, const std::string& body,
                                                  std::stop_token stop, bool* missing) {
  throwIfStopped(stop);
  // Taken before the token's lock: threads sharing this object queue here, and only one of them at
  // a time polls for the lock that is shared with other processes.
  std::lock_guard serial(apiMutex_);
  HttpAnswer answer;
  // The log gets the database and operation, not the full address, which carries tokens. For the
  // same reason only header names are collected, plus the value of Content-Encoding.
  Exchange exchange{database + "/" + operation, 0, {}, {}, false, answer.body};
  {
    // The token read, the request and the storing of a rotated token form one step, so the next
    // request (of any thread or process) always goes out with the newest token.
    TokenTurn onToken(tokens_.lock(), stop);
    // Without a stored token the request still goes out, carrying the API token alone; the service
    // then answers that a sign-in is needed.
    std::optional<WebAuthToken> token = tokens_.read();
    http::Request request;
    request.method = method;
    request.url = address(database, operation, token);
    if (std::string_view(method) == "POST") request.headers.push_back("Content-Type: application/json");
    request.body = body;
    request.limit = static_cast<std::int64_t>(configuration_.answerByteLimit);
    request.acceptCompressed = configuration_.acceptCompressedAnswers;
    // A rotated token is stored the moment its header arrives: a body cut short, a stall or a
    // stop after it must not leave the old one in use.
    bool rotated = false;
    request.timeLimit = configuration_.requestTimeLimit;
    request.onHeader = [&](std::string_view name, std::string_view value) {
      if (exchangeLog_) {
        exchange.headerNames.emplace_back(name);
        if (equalsIgnoringCase(name, "Content-Encoding")) exchange.contentEncoding = value;
      }
      if (isRetryAfterHeader(name)) answer.retryAfter = http::retryAfterSeconds(value);
      if (!isTokenHeader(name)) return;
      std::string newToken(value);
      // Checked before the write, so a malformed header value cannot replace the token already
      // stored.
      if (!isPlausibleWebAuthToken(newToken))
        throw CloudError(CloudErrorKind::invalidResponse, "the service sent a sign-in token of impossible form");
      // The same token sent back is no rotation. rotated stays false, so a token not yet proven
      // can still be marked as proven after a successful answer.
      if (token && token->value == newToken) return;
      // Marked as proven from the start because the service itself issued it. Updating the local
      // token as well lets the status checks below act on the newest one.
      token = WebAuthToken{newToken, true, now()};
      tokens_.write(*token);
      rotated = true;
    };
    try {
      http::Response response = api_->perform(request, stop);
      answer.status = response.status;
      answer.body = std::move(response.body);
      answer.received = response.received;
    } catch (const http::TransferError& error) {
      throw transferFailure(error);
    }
    // Runs before the status is judged, so refused requests are logged too; a failed transfer has
    // thrown by now and is not. Both locks are still held, so a slow log holds up other requests.
    if (exchangeLog_) {
      exchange.status = answer.status;
      exchange.tokenRotated = rotated;
      exchangeLog_(exchange);
    }
    // Judged while the token's lock is still held: removed after its release, the token could be a
    // newer one that another process had just stored.
    if (answer.status == 421) {
      CloudError error = decodeServiceError(answer, "the service");
      if (error.kind() != CloudErrorKind::authenticationRequired) throw error;  // a misdirected request
      // The token is no good any more: forget it so nobody sends it again.
      if (token) tokens_.remove();
      throw error;
    }
    if (token && answer.status == 401) {
      // AUTHENTICATION_FAILED with a user token: the service refuses the token (the service
      // names no sign-in page here). Forgotten, so the next request goes without one and the
      // service either names its sign-in page or, if it is the API token, says so.
      if (decodeServiceError(answer, "the service").kind() == CloudErrorKind::configuration) {
        tokens_.remove();
        throw CloudError(CloudErrorKind::authenticationRequired, "the service refused the sign-in token; sign in again");
      }
    }
    // The first 2xx answer proves a token that was stored on trust, such as a pasted one. It is
    // written back with its original storedAt, so only the mark changes. A rotated token was
    // already written as proven.
    if (!rotated && token && !token->proven && answer.status >= 200 && answer.status < 300)
      tokens_.write({token->value, true, token->storedAt});
  }
  if (missing && answer.status >= 400 && answer.status != 421 && answer.status != 401) {
    // An endpoint this database does not serve, in whatever form: BAD_REQUEST ("endpoint not
    // applicable in the database type"), NOT_FOUND, a plain refusal, or a server error given no
    // retryAfter. Throttling, a wait asked for, and web access off are real answers.
    CloudError error = decodeServiceError(answer, "the service");
    // A 400 without a wait lets currentUserRecordName go on to its next endpoint. An answer that
    // asks for a wait is thrown instead, so that retrying can decide about it. A full quota also
    // counts as a real answer.
    bool waitAsked = error.retryAfter().has_value() || error.kind() == CloudErrorKind::throttled ||
                     error.kind() == CloudErrorKind::serviceUnavailable;
    if (!waitAsked && error.kind() != CloudErrorKind::webAccessNotAllowed &&
        error.kind() != CloudErrorKind::quotaExceeded) {
      *missing = true;
      return {};
    }
  }
  // Reached by every refusal not handled above, including a 401 sent without a token. Redirects
  // land here too, as API requests do not follow them.
  if (answer.status < 200 || answer.status > 299) throw decodeServiceError(answer, "the service");
  return std::move(answer.body);
}

// Being able to read the current user is the test, so the only value returned is available; every
// other state arrives as an exception. userMutex_ is taken after the call because
// currentUserRecordName locks it itself.
CloudAccountStatus CloudKitWebServicesDatabase::accountStatus(std::stop_token stop) {
  std::string user = currentUserRecordName(stop);
  std::lock_guard guard(userMutex_);
  justReadUser_.emplace(std::move(user), std::chrono::steady_clock::now());
  return CloudAccountStatus::available;
}

std::string CloudKitWebServicesDatabase::currentUserRecordName(std::stop_token stop) {
  {
    // Taken once, and only fresh: a later question about the user asks the service again.
    std::lock_guard guard(userMutex_);
    // The exchange empties the slot whether or not the name is still fresh. A name read 3 seconds
    // ago is returned without a request; one read 6 seconds ago is dropped and the service is
    // asked. The steady clock keeps a change of system time from stretching that span.
    if (auto user = std::exchange(justReadUser_, std::nullopt);
        user && std::chrono::steady_clock::now() - user->second < std::chrono::seconds(5))
      return std::move(user->first);
  }
  // The reference places users/current and users/caller under the public database; ours and the
  // local server's private database serve users/current. Ask there first, and when the endpoint
  // is refused, the public database's users/caller ({"users": [identity]}) and users/current.
  static const std::pair<const char*, const char*> kWays[] = {
      {"private", "users/current"}, {"public", "users/caller"}, {"public", "users/current"}};
  // A retry starts again with the first endpoint, not with the one that failed.
  return retrying(configuration_, stop, [&] {
    for (const auto& [database, operation] : kWays) {
      // The bindings refer to the array's own elements, so comparing addresses identifies the
      // final entry. That entry gets no missing pointer, which makes its refusal an exception and
      // ends the search with the service's own error.
      bool last = &database == &kWays[std::size(kWays) - 1].first;
      bool missing = false;
      std::string answer = callOnce("GET", database, operation, {}, stop, last ? nullptr : &missing);
      if (!missing) return decodeUserRecordName(answer);
    }
    throw CloudError(CloudErrorKind::invalidResponse, "the service names no current user");  // not reached
  });
}

// Can be repeated: a zone that already exists counts as success, whether the lookup finds it or
// the create reports a conflict.
void CloudKitWebServicesDatabase::saveZone(const std::string& zoneName, std::stop_token stop) {
  checkName(zoneName, "zone name");
  // Look before creating: the phone made the zone long ago, and the answer to creating an
  // existing zone is not documented.
  json lookup = {{"zones", json::array({zoneID(zoneName)})}};
  json create = {{"operations", json::array({{{"operationType", "create"}, {"zone", {{"zoneID", zoneID(zoneName)}}}}})}};
  retrying(configuration_, stop, [&] {
    // The lookup belongs to the repeated part. If a create took effect but was answered with an
    // error worth retrying, the next attempt finds the zone and stops.
    if (decodeZoneFound(call("POST", "zones/lookup", &lookup, stop), zoneName)) return 0;
    try {
      decodeZoneSaved(call("POST", "zones/modify", &create, stop), zoneName);
    } catch (const CloudError& error) {
      if (error.kind() != CloudErrorKind::conflict) throw;  // a top-level 409 / EXISTS: it is there
    }
    return 0;
  });
}

// Sends the create directly, without the lookup that saveZone makes first; decodeSubscriptionSaved
// judges the answer for this identifier.
void CloudKitWebServicesDatabase::saveZoneSubscription(const std::string& subscriptionID, const std::string& zoneName,
                                                       std::stop_token stop) {
  checkName(subscriptionID, "subscription identifier");
  checkName(zoneName, "zone name");
  // Only the content-available flag is set, with no alert, sound or badge, which on Apple's
  // platforms makes a silent push that wakes the app.
  json subscription = {{"subscriptionID", subscriptionID},
                       {"subscriptionType", "zone"},
                       {"zoneID", zoneID(zoneName)},
                       {"notificationInfo", {{"shouldSendContentAvailable", true}}}};
  json body = {{"operations", json::array({{{"operationType", "create"}, {"subscription", subscription}}})}};
  retrying(configuration_, stop, [&] {
    decodeSubscriptionSaved(call("POST", "subscriptions/modify", &body, stop), subscriptionID);
    return 0;
  });
}

CloudRecord CloudKitWebServicesDatabase::fetchRecord(const std::string& zoneName, const std::string& recordName,
                                                     std::stop_token stop) {
  checkName(zoneName, "zone name");
  checkName(recordName, "record name");
  // json::array is spelled out because nlohmann turns a braced list of pairs that begin with a
  // string into an object; without it, records would be an object and not a list of one.
  json body = {{"zoneID", zoneID(zoneName)}, {"records", json::array({{{"recordName", recordName}}})}};
  return retrying(configuration_, stop, [&] {
    return decodeSingleRecord(call("POST", "records/lookup", &body, stop), recordName);
  });
}

// Every name is checked before the first request, so one bad name stops the whole call with
// nothing sent. An empty list returns an empty result without a request. Errors of single records
// come back inside their results, except for a missing zone, which is thrown.
std::vector<CloudRecordResult> CloudKitWebServicesDatabase::fetchRecords(const std::string& zoneName,
                                                                        const std::vector<std::string>& recordNames,
                                                                        std::stop_token stop) {
  checkName(zoneName, "zone name");
  for (const auto& name : recordNames) checkName(name, "record name");
  // CloudKit takes at most 200 records per request.
  constexpr std::size_t kPerRequest = 200;
  std::vector<CloudRecordResult> results;
  results.reserve(recordNames.size());
  // 450 names make three requests: 0 to 199, 200 to 399 and 400 to 449. The std::min keeps the
  // last range inside the vector.
  for (std::size_t first = 0; first < recordNames.size(); first += kPerRequest) {
    std::vector<std::string> names(recordNames.begin() + static_cast<std::ptrdiff_t>(first),
                                   recordNames.begin() + static_cast<std::ptrdiff_t>(std::min(first + kPerRequest, recordNames.size())));
    json records = json::array();
    for (const auto& name : names) records.push_back({{"recordName", name}});
    json body = {{"zoneID", zoneID(zoneName)}, {"records", records}};
    // Each batch is retried by itself, so throttling in the third does not fetch the first two
    // again.
    auto answered = retrying(configuration_, stop, [&] { return decodeRecords(call("POST", "records/lookup", &body, stop), names); });
    for (auto& result : answered) {
      // A per-record zone error is the whole lookup's.
      if (result.error && result.error->kind() == CloudErrorKind::zoneNotFound) throw *result.error;
      results.push_back(std::move(result));
    }
  }
  return results;
}

// Everything that can be judged locally is checked before retrying, so an impossible record costs
// no request. Each attempt then repeats the whole sequence: upload addresses, uploads, and the
// save that refers to them.
CloudRecord CloudKitWebServicesDatabase::saveRecord(const std::string& zoneName, const CloudRecord& record,
                                                    std::stop_token stop) {
  checkName(zoneName, "zone name");
  checkName(record.recordName, "record name");
  if (record.recordType.empty()) throw std::invalid_argument("a record needs a type");
  // Counts names plus the bytes of text and binary values; a field "title" holding "abc" adds 5 +
  // 3 = 8. Numbers and assets add only their name, and an asset's file is held to its own limit.
  std::int64_t fieldBytes = 0;
  for (const auto& [key, value] : record.fields) {
    if (!isValidFieldName(key)) throw std::invalid_argument("the field name \"" + key + "\" is not allowed");
    fieldBytes += static_cast<std::int64_t>(key.size());
    if (const auto* text = std::get_if<std::string>(&value)) fieldBytes += static_cast<std::int64_t>(text->size());
    if (const auto* bytes = std::get_if<CloudBytes>(&value)) fieldBytes += static_cast<std::int64_t>(bytes->data.size());
    if (const auto* asset = std::get_if<CloudAsset>(&value)) {
      // An asset that came from the service has a download address but may have no file. It cannot
      // be saved again until it has been given a local one.
      if (!asset->file) throw std::invalid_argument("the asset field \"" + key + "\" has no local file to upload");
      std::error_code error;
      // An early check, so that an oversized file is refused before any upload starts. uploadAsset
      // measures again on the opened file, which may have changed by then.
      auto size = fs::file_size(*asset->file, error);
      if (error) throw fs::filesystem_error("cannot read the asset file", *asset->file, error);
      if (size > static_cast<std::uintmax_t>(kMaxAssetBytes))
        throw std::invalid_argument("the asset file " + asset->file->string() + " is larger than an asset may be");
    }
  }
  if (fieldBytes > kMaxRecordFieldBytes) throw std::invalid_argument("the record is larger than a record may be");
  return retrying(configuration_, stop, [&] {
    // Rebuilt on every attempt, because the receipts written into the asset fields below belong to
    // that attempt's uploads.
    json fields = encodeFields(record);
    // Assets first: ask for upload addresses, send the bytes there, put the receipts in the record.
    json tokens = json::array();
    for (const auto& [key, value] : record.fields)
      if (std::holds_alternative<CloudAsset>(value))
        tokens.push_back({{"recordName", record.recordName}, {"recordType", record.recordType}, {"fieldName", key}});
    if (!tokens.empty()) {
      json request = {{"zoneID", zoneID(zoneName)}, {"tokens", tokens}};
      auto addresses = decodeUploadAddresses(call("POST", "assets/upload", &request, stop), record.recordName);
      for (const auto& [key, value] : record.fields) {
        const auto* asset = std::get_if<CloudAsset>(&value);
        if (!asset) continue;
        auto found = addresses.find(key);
        // Every asset field must have an address; without this check a gap in the answer would
        // lead to saving a record whose file was never sent.
        if (found == addresses.end())
          throw CloudError(CloudErrorKind::invalidResponse, "the service gave no upload address for \"" + key + "\"");
        fields[key] = {{"value", uploadAsset(found->second, *asset->file, stop)}, {"type", "ASSETID"}};
      }
    }
    json saved = {{"recordName", record.recordName}, {"recordType", record.recordType}, {"fields", fields}};
    // With a change tag the save replaces that known version, and the service can refuse it if the
    // record has changed since. Without a tag the record is sent as new.
    if (record.recordChangeTag) saved["recordChangeTag"] = *record.recordChangeTag;
    json body = {{"zoneID", zoneID(zoneName)},
                 {"operations", json::array({{{"operationType", record.recordChangeTag ? "replace" : "create"},
                                              {"record", saved}}})},
                 {"atomic", false}};
    return decodeSingleRecord(call("POST", "records/modify", &body, stop), record.recordName);
  });
}

// forceDelete needs no change tag, so the record goes whatever its current version; a change made
// elsewhere in the meantime is deleted with it.
void CloudKitWebServicesDatabase::deleteRecord(const std::string& zoneName, const std::string& recordName,
                                               std::stop_token stop) {
  checkName(zoneName, "zone name");
  checkName(recordName, "record name");
  json body = {{"zoneID", zoneID(zoneName)},
               {"operations",
                json::array({{{"operationType", "forceDelete"}, {"record", {{"recordName", recordName}}}}})},
               {"atomic", false}};
  retrying(configuration_, stop, [&] {
    decodeDeleted(call("POST", "records/modify", &body, stop), recordName);
    return 0;
  });
}

// Reads one page per call and does not loop; the caller asks again with a newer syncToken for
// more. Without a token the service starts from the zone's beginning. An empty desiredKeys is left
// out of the request, which does not restrict the fields.
CloudZoneChanges CloudKitWebServicesDatabase::fetchZoneChanges(const std::string& zoneName,
                                                               const std::optional<std::string>& syncToken,
                                                               const std::vector<std::string>& desiredKeys,
                                                               int resultsLimit, std::stop_token stop) {
  checkName(zoneName, "zone name");
  // CloudKit pages at most 200 entries; 0 or less asks for that default.
  if (resultsLimit < 1 || resultsLimit > 200) resultsLimit = 200;
  json zone = {{"zoneID", zoneID(zoneName)}, {"resultsLimit", resultsLimit}};
  if (syncToken) zone["syncToken"] = *syncToken;
  if (!desiredKeys.empty()) zone["desiredKeys"] = desiredKeys;
  json body = {{"zones", json::array({zone})}};
  return retrying(configuration_, stop, [&] { return decodeZoneChanges(call("POST", "changes/zone", &body, stop)); });
}

// Sends the file to an address the service handed out and returns the receipt that goes into the
// record's field. None of our tokens are added to this request.
nlohmann::json CloudKitWebServicesDatabase::uploadAsset(const std::string& url, const fs::path& file,
                                                        std::stop_token stop) {
  if (!http::isHttpsAddress(url))
    throw CloudError(CloudErrorKind::invalidResponse, "the service gave an asset address that is not https; refused");
  files::UniqueFd fd = files::openFile(file, O_RDONLY | O_CLOEXEC);
  // Type and size are read from the open descriptor and not from the path, so they describe the
  // very file that is sent even if the path is replaced meanwhile.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) files::throwErrno("cannot inspect", file, errno);
  if (!S_ISREG(info.st_mode)) files::throwErrno("not a regular file", file, EINVAL);
  if (info.st_size > kMaxAssetBytes)
    throw std::invalid_argument("the asset file " + file.string() + " is larger than an asset may be");
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back("Content-Type: application/octet-stream");
  // The request only borrows the descriptor; fd stays open until this function returns, after the
  // transfer has ended.
  request.uploadFd = fd.get();
  request.uploadSize = info.st_size;
  request.limit = kUploadAnswerLimit;
  HttpAnswer answer = assetTransfer(request, stop);
  if (answer.status < 200 || answer.status > 299) throw decodeServiceError(answer, "the asset host");
  return decodeUploadReceipt(answer.body);
}

// Returns an answer of any status and leaves judging it to the caller; only a failed transfer
// throws. The request is copied so that onHeader can be set on it, which replaces one set by the
// caller, while onBody is kept. location is filled only when asked for.
HttpAnswer CloudKitWebServicesDatabase::assetTransfer(const http::Request& request, std::stop_token stop,
                                                     std::string* location) {
  std::lock_guard serial(assetMutex_);
  std::optional<double> retryAfter;
  http::Request asked = request;
  asked.onHeader = [&](std::string_view name, std::string_view value) {
    if (isRetryAfterHeader(name)) retryAfter = http::retryAfterSeconds(value);
  };
  try {
    http::Response response = assets_->perform(asked, stop);
    if (location) *location = response.location;
    return {response.status, std::move(response.body), response.received, retryAfter};
  } catch (const http::TransferError& error) {
    throw transferFailure(error);
  }
}

// Downloads into a hidden file beside the destination, hashes the bytes as they arrive, renames
// the file into place and returns the SHA-256 in hex. Until the rename, a file already at the
// destination stays untouched. The destination's folder must exist, as it is not created here.
std::string CloudKitWebServicesDatabase::fetchAsset(const CloudAsset& asset, const fs::path& destination,
                                                    std::stop_token stop) {
  if (asset.reference.empty())
    throw CloudError(CloudErrorKind::invalidResponse, "the asset has no download address");
  std::string url = asset.reference;
  // Download addresses name the file through a placeholder; any plain name serves.
  if (auto at = url.find("${f}"); at != std::string::npos) url.replace(at, 4, "asset");
  if (!http::isHttpsAddress(url))
    throw CloudError(CloudErrorKind::invalidResponse, "the asset's download address is not https; refused");
  fs::path target = files::standardize(destination);
  fs::path folder = target.parent_path();
  std::string sha256;
  retrying(configuration_, stop, [&] {
    // Kept in the target's folder because rename cannot cross file systems. The new UUID gives
    // each attempt a name of its own, which the O_EXCL below insists on.
    fs::path partial = folder / ("." + target.filename().string() + ".part-" + makeUUID());
    std::optional<Sha256> digest;
    digest.emplace();
    try {
      files::UniqueFd fd = files::openFile(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      http::Request request;
      request.url = url;
      // Each piece goes to the file and the digest together, so the hash covers exactly what was
      // written and the asset is never held in memory as a whole.
      request.onBody = [&](std::string_view bytes) {
        files::writeAll(fd.get(), bytes, partial);
        digest->update(bytes.data(), bytes.size());
      };
      // The smaller of the announced size and the configured limit. It also sets the time allowed:
      // at an assetTimeRate of 1,000,000, a limit of 50,000,000 bytes adds 50,000 ms, or 50
      // seconds, to assetTimeLimit. The std::max there prevents a division by zero.
      request.limit = asset.size ? std::min(*asset.size, configuration_.assetByteLimit) : configuration_.assetByteLimit;
      // However slowly it trickles, a download ends in a time its size explains.
      request.timeLimit = configuration_.assetTimeLimit +
                          std::chrono::milliseconds(request.limit * 1000 / std::max<std::int64_t>(1, configuration_.assetTimeRate));
      HttpAnswer answer;
      std::string location;
      // Asset hosts may send the download elsewhere: followed a few times, to https only, and
      // like every asset request without any of our tokens.
      for (int redirects = 0;; ++redirects) {
        answer = assetTransfer(request, stop, &location);
        if (!isRedirect(answer.status)) break;
        // With a limit of 3, three redirects are followed and a fourth is an error, which also
        // ends a loop between hosts.
        if (redirects >= configuration_.assetRedirectLimit)
          throw CloudError(CloudErrorKind::invalidResponse, "the asset host redirected the download too many times");
        // Checked at every hop, since an https address may redirect to a plain one.
        if (location.empty() || !http::isHttpsAddress(location))
          throw CloudError(CloudErrorKind::invalidResponse, "the asset host redirected the download to an address that is not https; refused");
        request.url = location;
        // The redirect's own body is not the asset.
        if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0)
          files::throwErrno("cannot rewrite", partial, errno);
        // Starts the hash afresh to match the emptied file; otherwise the redirect's body would be
        // part of the result.
        digest.emplace();
      }
      if (answer.status < 200 || answer.status > 299) {
        // onBody sent the error's text to the partial file, leaving answer.body without it. It is
        // read back, with a bound of 65,536 bytes, so the error can be decoded.
        answer.body = files::readFileBounded(partial, 64 * 1024);
        throw decodeServiceError(answer, "the asset host");
      }
      // Catches a download that ended early but looked complete. The count is that of the last
      // answer, so bodies of redirects do not enter into it.
      if (asset.size && answer.received != *asset.size)
        throw CloudError(CloudErrorKind::invalidResponse, "the asset's download has " + std::to_string(answer.received) +
                                                              " bytes instead of " + std::to_string(*asset.size));
      // The order matters: the contents are synced before the rename, so a crash cannot leave the
      // final name on a file with missing data, and the folder is synced afterwards to make the
      // rename itself last.
      files::fsyncFd(fd.get(), partial);
      fd.reset();
      if (::rename(partial.c_str(), target.c_str()) != 0) files::throwErrno("cannot rename", target, errno);
      files::syncPath(folder);
      sha256 = digest->finishHex();
    } catch (...) {
      ::unlink(partial.c_str());
      // Rethrown unchanged so that retrying can read the error's kind and wait. If the failure
      // came after the rename, the unlink found nothing under the partial name and the finished
      // file stays.
      throw;
    }
    return 0;
  });
  return sha256;
}

}  // namespace sonvella::cloud
