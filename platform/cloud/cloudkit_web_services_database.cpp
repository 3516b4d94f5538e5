#include "platform/cloud/cloudkit_web_services_database.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <nlohmann/json.hpp>

#include "foundation/cancellation.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_writer.h"
#include "foundation/uuid.h"
#include "platform/cloud/cloudkit_web_services_json.h"

#ifndef SONVELLA_CLOUDKIT_CONTAINER
#define SONVELLA_CLOUDKIT_CONTAINER ""
#endif
#ifndef SONVELLA_CLOUDKIT_ENVIRONMENT
#define SONVELLA_CLOUDKIT_ENVIRONMENT "production"
#endif
#ifndef SONVELLA_CLOUDKIT_API_TOKEN
#define SONVELLA_CLOUDKIT_API_TOKEN ""
#endif

namespace sonvella::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kUploadAnswerLimit = 1u << 20;
// A sign-in's first request follows at once; a refusal within this time is about the account.
constexpr std::int64_t kFreshTokenSeconds = 600;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string setting(const char* name, const char* builtIn) {
  const char* value = std::getenv(name);
  return value && *value ? value : builtIn;
}

void initializeCurl() {
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialized) throw CloudError(CloudErrorKind::networkFailure, "cannot start the HTTPS client");
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The scheme and host of an address, lower case; nullopt when it does not parse.
std::optional<std::pair<std::string, std::string>> schemeAndHost(const std::string& address) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  std::pair<std::string, std::string> parts{scheme, ""};
  curl_free(scheme);
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  parts.second = host;
  curl_free(host);
  return parts;
}

bool isHttps(const std::string& address) {
  auto parts = schemeAndHost(address);
  return parts && parts->first == "https" && !parts->second.empty();
}

std::string escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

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
  for (int attempt = 0;; ++attempt) {
    throwIfStopped(stop);
    try {
      return operation();
    } catch (const CloudError& error) {
      bool transient = error.kind() == CloudErrorKind::throttled || error.kind() == CloudErrorKind::serviceUnavailable ||
                       error.kind() == CloudErrorKind::internalError;
      const auto& wait = error.retryAfter();
      if (!transient || !wait || *wait < 0 || *wait > static_cast<double>(configuration.longestRetryWait.count()) ||
          attempt >= configuration.retryLimit)
        throw;
      waitBeforeRetry(stop, *wait);
    }
  }
}

// Holds the token's lock for one request; waiting for another process's request ends on a stop.
class TokenTurn {
 public:
  TokenTurn(FileLock& lock, const std::stop_token& stop) : lock_(lock) {
    while (!lock_.tryLock()) {
      throwIfStopped(stop);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TokenTurn() { lock_.unlock(); }
  TokenTurn(const TokenTurn&) = delete;
  TokenTurn& operator=(const TokenTurn&) = delete;

 private:
  FileLock& lock_;
};

void checkName(const std::string& name, const char* what) {
  if (!isValidRecordName(name))
    throw std::invalid_argument(std::string("the ") + what + " \"" + name +
                                "\" may only hold letters, digits, \"-\", \"_\" and \".\"");
}

}  // namespace

CloudKitWebServicesConfiguration CloudKitWebServicesConfiguration::fromBuildSettings() {
  CloudKitWebServicesConfiguration configuration;
  configuration.containerID = setting("SONVELLA_CLOUDKIT_CONTAINER", SONVELLA_CLOUDKIT_CONTAINER);
  configuration.environment = setting("SONVELLA_CLOUDKIT_ENVIRONMENT", SONVELLA_CLOUDKIT_ENVIRONMENT);
  configuration.apiToken = setting("SONVELLA_CLOUDKIT_API_TOKEN", SONVELLA_CLOUDKIT_API_TOKEN);
  return configuration;
}

// One libcurl handle: its own connection cache, so the API host and the asset hosts never share
// a connection. Not thread-safe; the owner serialises use.
class CloudKitWebServicesDatabase::Session {
 public:
  struct Request {
    const char* method = "POST";
    std::string url;
    std::string body;                 // JSON body of a POST
    int uploadFd = -1;                // or raw bytes from this file
    std::int64_t uploadSize = 0;
    int downloadFd = -1;              // the answer goes here instead of into memory
    Sha256* downloadDigest = nullptr;  // and, when set, through this as it is written
    std::int64_t limit = 0;           // most answer bytes accepted
  };

  explicit Session(const CloudKitWebServicesConfiguration& configuration) : configuration_(configuration) {
    initializeCurl();
    handle_ = curl_easy_init();
    if (!handle_) throw CloudError(CloudErrorKind::networkFailure, "cannot start the HTTPS client");
  }
  ~Session() { curl_easy_cleanup(handle_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  HttpAnswer perform(const Request& request, const std::stop_token& stop) {
    if (!isHttps(request.url)) throw CloudError(CloudErrorKind::configuration, "only https addresses are used");
    Transfer transfer{&request, &stop, {}};
    transfer.stallTimeout = configuration_.stallTimeout;
    CURL* c = handle_;
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (configuration_.certificateAuthorities)
      curl_easy_setopt(c, CURLOPT_CAINFO, configuration_.certificateAuthorities->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(configuration_.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Session::progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Session::write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Session::header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Expect:");
    if (std::string_view(request.method) == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      if (request.uploadFd >= 0) {
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &Session::read);
        curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.uploadSize));
      } else {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    CURLcode code = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    if (stop.stop_requested()) throw TaskCancellation();
    if (transfer.stalled) throw CloudError(CloudErrorKind::networkFailure, "the service stalled: no byte moved for " +
                                                                            std::to_string(configuration_.stallTimeout.count()) + " s");
    if (transfer.writeError != 0) files::throwErrno("cannot write", "download", transfer.writeError);
    if (transfer.oversized)
      throw CloudError(CloudErrorKind::invalidResponse,
                       "the service's answer is larger than " + std::to_string(request.limit) + " bytes; refused");
    if (code != CURLE_OK) throw CloudError(CloudErrorKind::networkFailure, describe(code));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
    return std::move(transfer.answer);
  }

 private:
  struct Transfer {
    const Request* request;
    const std::stop_token* stop;
    HttpAnswer answer;
    std::int64_t uploaded = 0;
    // Our own stall watch: libcurl's low-speed limit averages over a window that an upload
    // already sent keeps above the limit.
    curl_off_t lastMoved = -1;
    std::chrono::steady_clock::time_point lastMovedAt = std::chrono::steady_clock::now();
    std::chrono::seconds stallTimeout{60};
    bool stalled = false;
    bool oversized = false;
    int writeError = 0;
  };

  // Messages name what went wrong, never the address: it carries the tokens.
  static std::string describe(CURLcode code) {
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT: return "the service stalled or did not answer in time";
      case CURLE_PARTIAL_FILE: return "the service's answer was cut short";
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CONNECT_ERROR: return std::string("the secure connection failed: ") + curl_easy_strerror(code);
      default: return std::string("network failure: ") + curl_easy_strerror(code);
    }
  }

  static int progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop->stop_requested()) return 1;
    auto now = std::chrono::steady_clock::now();
    if (downloaded + uploaded != t->lastMoved) {
      t->lastMoved = downloaded + uploaded;
      t->lastMovedAt = now;
    } else if (now - t->lastMovedAt >= t->stallTimeout) {
      t->stalled = true;
      return 1;
    }
    return 0;
  }

  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (t->answer.received + static_cast<std::int64_t>(bytes) > t->request->limit) {
      t->oversized = true;
      return 0;
    }
    t->answer.received += static_cast<std::int64_t>(bytes);
    if (t->request->downloadFd >= 0) {
      try {
        files::writeAll(t->request->downloadFd, std::string_view(data, bytes), "download");
        if (t->request->downloadDigest) t->request->downloadDigest->update(data, bytes);
      } catch (const std::system_error& e) {
        t->writeError = e.code().value();
        return 0;
      }
    } else {
      t->answer.body.append(data, bytes);
    }
    return bytes;
  }

  static size_t read(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    for (;;) {
      ssize_t n = ::read(t->request->uploadFd, buffer, size * count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return CURL_READFUNC_ABORT;
      t->uploaded += n;
      return static_cast<size_t>(n);
    }
  }

  static size_t header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    static constexpr std::string_view kName = "x-apple-cloudkit-web-auth-token:";
    if (line.size() > kName.size() &&
        std::equal(kName.begin(), kName.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      t->answer.newToken = std::string(value);
    }
    return size * count;
  }

  const CloudKitWebServicesConfiguration& configuration_;
  CURL* handle_ = nullptr;
};

CloudKitWebServicesDatabase::CloudKitWebServicesDatabase(CloudKitWebServicesConfiguration configuration,
                                                         WebAuthTokenStore tokens)
    : configuration_(std::move(configuration)), tokens_(std::move(tokens)) {
  if (!isHttps(configuration_.serviceURL))
    throw CloudError(CloudErrorKind::configuration, "the CloudKit service address must be an https address");
  while (!configuration_.serviceURL.empty() && configuration_.serviceURL.back() == '/')
    configuration_.serviceURL.pop_back();
  if (!isValidRecordName(configuration_.containerID))
    throw CloudError(CloudErrorKind::configuration, "no valid CloudKit container identifier is configured");
  if (configuration_.environment != "development" && configuration_.environment != "production")
    throw CloudError(CloudErrorKind::configuration, "the CloudKit environment must be development or production");
  if (configuration_.apiToken.empty())
    throw CloudError(CloudErrorKind::configuration,
                     "no CloudKit API token is configured (set SONVELLA_CLOUDKIT_API_TOKEN)");
  api_ = std::make_unique<Session>(configuration_);
  assets_ = std::make_unique<Session>(configuration_);
}

CloudKitWebServicesDatabase::~CloudKitWebServicesDatabase() = default;

std::string CloudKitWebServicesDatabase::address(const std::string& operation,
                                                 const std::optional<WebAuthToken>& token) const {
  std::string url = configuration_.serviceURL + "/database/1/" + configuration_.containerID + "/" +
                    configuration_.environment + "/private/" + operation + "?ckAPIToken=" +
                    escape(configuration_.apiToken);
  if (token) url += "&ckWebAuthToken=" + escape(token->value);
  return url;
}

std::string CloudKitWebServicesDatabase::call(const char* method, const std::string& operation,
                                                 const nlohmann::json* body, std::stop_token stop) {
  return callOnce(method, operation, body ? writeJson(*body) : std::string(), stop);
}

std::string CloudKitWebServicesDatabase::callOnce(const char* method, const std::string& operation,
                                                     const std::string& body, std::stop_token stop) {
  throwIfStopped(stop);
  std::lock_guard serial(apiMutex_);
  HttpAnswer answer;
  {
    // The token read, the request and the storing of a rotated token form one step, so the next
    // request (of any thread or process) always goes out with the newest token.
    TokenTurn onToken(tokens_.lock(), stop);
    std::optional<WebAuthToken> token = tokens_.read();
    Session::Request request;
    request.method = method;
    request.url = address(operation, token);
    request.body = body;
    request.limit = static_cast<std::int64_t>(configuration_.answerByteLimit);
    answer = api_->perform(request, stop);
    if (answer.status == 421) {
      CloudError error = decodeServiceError(answer, "the service");
      if (error.kind() != CloudErrorKind::authenticationRequired) throw error;  // a misdirected request
      // The token is no good any more (or never was): forget it so nobody sends it again.
      if (token) tokens_.remove();
      // Refused right after the sign-in that gave it: this account never gets a working token.
      if (token && !token->proven && now() - token->storedAt < kFreshTokenSeconds) throw webAccessNotAllowedError();
      throw error;
    }
    if (answer.newToken) {
      if (!isPlausibleWebAuthToken(*answer.newToken))
        throw CloudError(CloudErrorKind::invalidResponse, "the service sent a sign-in token of impossible form");
      if (!token || token->value != *answer.newToken || !token->proven) tokens_.write({*answer.newToken, true, now()});
    } else if (token && !token->proven && answer.status >= 200 && answer.status < 300) {
      tokens_.write({token->value, true, token->storedAt});
    }
  }
  if (answer.status < 200 || answer.status > 299) throw decodeServiceError(answer, "the service");
  return std::move(answer.body);
}

CloudAccountStatus CloudKitWebServicesDatabase::accountStatus(std::stop_token stop) {
  currentUserRecordName(stop);
  return CloudAccountStatus::available;
}

std::string CloudKitWebServicesDatabase::currentUserRecordName(std::stop_token stop) {
  return retrying(configuration_, stop, [&] {
    return decodeUserRecordName(call("GET", "users/current", nullptr, stop));
  });
}

void CloudKitWebServicesDatabase::saveZone(const std::string& zoneName, std::stop_token stop) {
  checkName(zoneName, "zone name");
  json body = {{"operations", json::array({{{"operationType", "create"}, {"zone", {{"zoneID", zoneID(zoneName)}}}}})}};
  retrying(configuration_, stop, [&] {
    decodeZoneSaved(call("POST", "zones/modify", &body, stop), zoneName);
    return 0;
  });
}

void CloudKitWebServicesDatabase::saveZoneSubscription(const std::string& subscriptionID, const std::string& zoneName,
                                                       std::stop_token stop) {
  checkName(subscriptionID, "subscription identifier");
  checkName(zoneName, "zone name");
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
  json body = {{"zoneID", zoneID(zoneName)}, {"records", json::array({{{"recordName", recordName}}})}};
  return retrying(configuration_, stop, [&] {
    return decodeSingleRecord(call("POST", "records/lookup", &body, stop), recordName);
  });
}

CloudRecord CloudKitWebServicesDatabase::saveRecord(const std::string& zoneName, const CloudRecord& record,
                                                    std::stop_token stop) {
  checkName(zoneName, "zone name");
  checkName(record.recordName, "record name");
  if (record.recordType.empty()) throw std::invalid_argument("a record needs a type");
  std::int64_t fieldBytes = 0;
  for (const auto& [key, value] : record.fields) {
    if (!isValidFieldName(key)) throw std::invalid_argument("the field name \"" + key + "\" is not allowed");
    fieldBytes += static_cast<std::int64_t>(key.size());
    if (const auto* text = std::get_if<std::string>(&value)) fieldBytes += static_cast<std::int64_t>(text->size());
    if (const auto* bytes = std::get_if<CloudBytes>(&value)) fieldBytes += static_cast<std::int64_t>(bytes->data.size());
    if (const auto* asset = std::get_if<CloudAsset>(&value)) {
      if (!asset->file) throw std::invalid_argument("the asset field \"" + key + "\" has no local file to upload");
      std::error_code error;
      auto size = fs::file_size(*asset->file, error);
      if (error) throw fs::filesystem_error("cannot read the asset file", *asset->file, error);
      if (size > static_cast<std::uintmax_t>(kMaxAssetBytes))
        throw std::invalid_argument("the asset file " + asset->file->string() + " is larger than an asset may be");
    }
  }
  if (fieldBytes > kMaxRecordFieldBytes) throw std::invalid_argument("the record is larger than a record may be");
  return retrying(configuration_, stop, [&] {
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
        if (found == addresses.end())
          throw CloudError(CloudErrorKind::invalidResponse, "the service gave no upload address for \"" + key + "\"");
        fields[key] = {{"value", uploadAsset(found->second, *asset->file, stop)}, {"type", "ASSETID"}};
      }
    }
    json saved = {{"recordName", record.recordName}, {"recordType", record.recordType}, {"fields", fields}};
    if (record.recordChangeTag) saved["recordChangeTag"] = *record.recordChangeTag;
    json body = {{"zoneID", zoneID(zoneName)},
                 {"operations", json::array({{{"operationType", record.recordChangeTag ? "replace" : "create"},
                                              {"record", saved}}})},
                 {"atomic", false}};
    return decodeSingleRecord(call("POST", "records/modify", &body, stop), record.recordName);
  });
}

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

nlohmann::json CloudKitWebServicesDatabase::uploadAsset(const std::string& url, const fs::path& file,
                                                        std::stop_token stop) {
  if (!isHttps(url))
    throw CloudError(CloudErrorKind::invalidResponse, "the service gave an asset address that is not https; refused");
  files::UniqueFd fd = files::openFile(file, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) files::throwErrno("cannot inspect", file, errno);
  if (!S_ISREG(info.st_mode)) files::throwErrno("not a regular file", file, EINVAL);
  if (info.st_size > kMaxAssetBytes)
    throw std::invalid_argument("the asset file " + file.string() + " is larger than an asset may be");
  Session::Request request;
  request.url = url;
  request.uploadFd = fd.get();
  request.uploadSize = info.st_size;
  request.limit = kUploadAnswerLimit;
  HttpAnswer answer;
  {
    std::lock_guard serial(assetMutex_);
    answer = assets_->perform(request, stop);
  }
  if (answer.status < 200 || answer.status > 299) throw decodeServiceError(answer, "the asset host");
  return decodeUploadReceipt(answer.body);
}

std::string CloudKitWebServicesDatabase::fetchAsset(const CloudAsset& asset, const fs::path& destination,
                                                    std::stop_token stop) {
  if (asset.reference.empty())
    throw CloudError(CloudErrorKind::invalidResponse, "the asset has no download address");
  std::string url = asset.reference;
  // Download addresses name the file through a placeholder; any plain name serves.
  if (auto at = url.find("${f}"); at != std::string::npos) url.replace(at, 4, "asset");
  if (!isHttps(url))
    throw CloudError(CloudErrorKind::invalidResponse, "the asset's download address is not https; refused");
  fs::path target = files::standardize(destination);
  fs::path folder = target.parent_path();
  std::string sha256;
  retrying(configuration_, stop, [&] {
    fs::path partial = folder / ("." + target.filename().string() + ".part-" + makeUUID());
    Sha256 digest;
    try {
      files::UniqueFd fd = files::openFile(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      Session::Request request;
      request.method = "GET";
      request.url = url;
      request.downloadFd = fd.get();
      request.downloadDigest = &digest;
      request.limit = asset.size ? std::min(*asset.size, configuration_.assetByteLimit) : configuration_.assetByteLimit;
      HttpAnswer answer;
      {
        std::lock_guard serial(assetMutex_);
        answer = assets_->perform(request, stop);
      }
      if (answer.status < 200 || answer.status > 299) {
        answer.body = files::readFileBounded(partial, 64 * 1024);
        throw decodeServiceError(answer, "the asset host");
      }
      if (asset.size && answer.received != *asset.size)
        throw CloudError(CloudErrorKind::invalidResponse, "the asset's download has " + std::to_string(answer.received) +
                                                              " bytes instead of " + std::to_string(*asset.size));
      files::fsyncFd(fd.get(), partial);
      fd.reset();
      if (::rename(partial.c_str(), target.c_str()) != 0) files::throwErrno("cannot rename", target, errno);
      files::syncPath(folder);
      sha256 = digest.finishHex();
    } catch (...) {
      ::unlink(partial.c_str());
      throw;
    }
    return 0;
  });
  return sha256;
}

}  // namespace sonvella::cloud
