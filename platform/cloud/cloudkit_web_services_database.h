#pragma once
// The user's private iCloud database through CloudKit Web Services (HTTPS + JSON, platform/http).
// Requests carry the container's API token and the user's web auth token; every answer may carry
// a new web auth token, which is stored as soon as its header arrives. Asset bytes move on their own
// connection pool, apart from the API host.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/cloud/cloud_database.h"
#include "platform/cloud/cloudkit_web_services_json.h"
#include "platform/cloud/web_auth_token_store.h"
#include "platform/http/https_client.h"

namespace sonvella::cloud {

struct CloudKitWebServicesConfiguration {
  std::string serviceURL = "https://api.apple-cloudkit.com";  // must be https
  std::string containerID;                                     // "iCloud.…"
  std::string environment = "production";                      // or "development"
  std::string apiToken;
  // CA certificates to trust instead of the system's (a local test server's certificate).
  std::optional<std::filesystem::path> certificateAuthorities;
  std::chrono::seconds connectTimeout{30};
  // A transfer that moves no byte for this long fails as a network failure.
  std::chrono::seconds stallTimeout{60};
  // An answer slower than this over the window fails as a network failure (http::ClientOptions).
  std::int64_t minimumBytesPerSecond = 4096;
  std::chrono::seconds rateWindow{30};
  // API answers are asked for gzip/deflate (the service's answers are mostly JSON text).
  bool acceptCompressedAnswers = true;
  std::size_t answerByteLimit = 64u << 20;        // one API answer
  std::int64_t assetByteLimit = kMaxAssetBytes;  // one downloaded asset
  // THROTTLED, TRY_AGAIN_LATER and INTERNAL_ERROR with a retryAfter are retried this many times,
  // when the wait asked for is at most longestRetryWait; otherwise the error is returned.
  int retryLimit = 3;
  std::chrono::seconds longestRetryWait{120};
  // No API request (a change page included) takes longer than this, however it trickles.
  std::chrono::milliseconds requestTimeLimit{std::chrono::seconds(120)};
  // An asset download may take assetTimeLimit plus its size at assetTimeRate bytes per second: a
  // segment arrives in about two minutes on any link that carries audio; one at the rate floor
  // ends long before it would have arrived.
  std::chrono::milliseconds assetTimeLimit{std::chrono::seconds(120)};
  std::int64_t assetTimeRate = 64 * 1024;
  // Redirects of an asset download followed, to https addresses only, without credentials.
  int assetRedirectLimit = 3;

  // The build's settings (SONVELLA_CLOUDKIT_CONTAINER, SONVELLA_CLOUDKIT_ENVIRONMENT,
  // SONVELLA_CLOUDKIT_API_TOKEN), each overridden by the environment variable of the same name.
  static CloudKitWebServicesConfiguration fromBuildSettings();
};

class CloudKitWebServicesDatabase final : public CloudDatabase {
 public:
  // Checks the configuration (https address, container and environment names); contacts nothing.
  // Throws CloudError configuration; without a container or API token, notConfiguredError()
  // (notConfigured).
  CloudKitWebServicesDatabase(CloudKitWebServicesConfiguration configuration, WebAuthTokenStore tokens);
  ~CloudKitWebServicesDatabase() override;

  const CloudKitWebServicesConfiguration& configuration() const { return configuration_; }

  // One API answer as it came, for a connection check's report. Request addresses, with their
  // tokens, are not given, nor the values of headers but the content encoding.
  struct Exchange {
    std::string operation;  // "private/users/current"
    long status = 0;
    std::vector<std::string> headerNames;
    std::string contentEncoding;  // as the answer named it; empty when it named none
    bool tokenRotated = false;    // the answer carried a new web auth token
    const std::string& body;      // after decoding
  };
  using ExchangeLog = std::function<void(const Exchange&)>;
  void setExchangeLog(ExchangeLog log) { exchangeLog_ = std::move(log); }
  WebAuthTokenStore& tokenStore() { return tokens_; }

  // available when the service answers for the signed-in user; authenticationRequired (with the
  // sign-in address) or webAccessNotAllowed are thrown, not folded into a status.
  CloudAccountStatus accountStatus(std::stop_token stop) override;
  std::string currentUserRecordName(std::stop_token stop) override;
  void saveZone(const std::string& zoneName, std::stop_token stop) override;
  void saveZoneSubscription(const std::string& subscriptionID, const std::string& zoneName,
                            std::stop_token stop) override;
  CloudRecord fetchRecord(const std::string& zoneName, const std::string& recordName, std::stop_token stop) override;
  std::vector<CloudRecordResult> fetchRecords(const std::string& zoneName, const std::vector<std::string>& recordNames,
                                              std::stop_token stop) override;
  CloudRecord saveRecord(const std::string& zoneName, const CloudRecord& record, std::stop_token stop) override;
  void deleteRecord(const std::string& zoneName, const std::string& recordName, std::stop_token stop) override;
  CloudZoneChanges fetchZoneChanges(const std::string& zoneName, const std::optional<std::string>& syncToken,
                                    const std::vector<std::string>& desiredKeys, int resultsLimit,
                                    std::stop_token stop) override;
  std::string fetchAsset(const CloudAsset& asset, const std::filesystem::path& destination,
                         std::stop_token stop) override;

 private:
  // The body of a 2xx answer of the private database, for the decoders of
  // cloudkit_web_services_json.h.
  std::string call(const char* method, const std::string& operation, const nlohmann::json* body,
                   std::stop_token stop);
  // One request to `database` ("private" or "public"). With `missing`, a 400 or 404 answer sets it
  // and returns nothing instead of throwing.
  std::string callOnce(const char* method, const std::string& database, const std::string& operation,
                       const std::string& body, std::stop_token stop, bool* missing);
  nlohmann::json uploadAsset(const std::string& url, const std::filesystem::path& file, std::stop_token stop);
  // One asset request; `location` receives a redirect's target.
  HttpAnswer assetTransfer(const http::Request& request, std::stop_token stop, std::string* location = nullptr);
  std::string address(const std::string& database, const std::string& operation,
                      const std::optional<WebAuthToken>& token) const;

  CloudKitWebServicesConfiguration configuration_;
  WebAuthTokenStore tokens_;
  std::mutex apiMutex_;
  std::unique_ptr<http::Client> api_;
  std::mutex assetMutex_;
  std::unique_ptr<http::Client> assets_;
  ExchangeLog exchangeLog_;
  // The user record that accountStatus just read, taken by the next currentUserRecordName so
  // the account check of a sync asks the service once, not twice.
  std::mutex userMutex_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> justReadUser_;
};

}  // namespace sonvella::cloud
