#pragma once
// A local stand-in for CloudKit Web Services: the private-database subset the client uses, with
// the same JSON shapes and errors, the browser sign-in redirect and token rotation, over any
// CloudDatabase (the embedded one in practice). For tests it has fault switches, settable at
// start and through /control (API token required).
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <string>

#include "platform/cloud/cloud_database.h"

namespace httplib {
class SSLServer;
class Request;
class Response;
}  // namespace httplib

namespace sonvella::cloud {

// Switches that make the server misbehave the way the real service can. Counts apply to the next
// requests of the database, upload and asset paths, in arrival order.
struct CloudServerFaults {
  int fail503 = 0;               // TRY_AGAIN_LATER with retryAfter
  int fail429 = 0;               // THROTTLED with retryAfter
  int fail421 = 0;               // AUTHENTICATION_REQUIRED with redirectURL
  double retryAfter = 1;         // seconds, in the error body
  bool rotateTokens = false;     // a new web auth token on every answer
  bool rejectStaleTokens = false;  // a token is void once a newer one was handed out
  int cutBodies = 0;             // answers whose body stops halfway (connection closed)
  int stallAnswers = 0;          // answers that wait stallSeconds before the body
  double stallSeconds = 30;
  // Creating an existing zone / subscription: "" answers success, else a per-item error code.
  std::string zoneExistsError;
  std::string subscriptionExistsError;
  bool callbackWithSession = false;  // the sign-in callback carries &ckSession=… too
  // The name the sign-in callback gives the token ("ckWebAuthToken" or "ckSession"), and whether
  // it stands in the fragment ("#…") instead of the query.
  std::string callbackTokenName = "ckWebAuthToken";
  bool callbackInFragment = false;
  // Which endpoint names the current user: "private" (private users/current, {"userRecordName"}),
  // "public-caller" (public users/caller, {"users": [identity]}) or "public-current" (public
  // users/current). The others answer usersRefusal, as the service refuses an endpoint a
  // database does not serve.
  std::string usersEndpoint = "private";
  std::string usersRefusal = "BAD_REQUEST";
  int fail401 = 0;  // AUTHENTICATION_FAILED for the next requests that carry a valid user token
  // The sign-in page hands out no token and tokens issued before are refused with ACCESS_DENIED
  // (ADP, web access off).
  bool webAccessOff = false;
  std::string signInCallback;        // where the sign-in page sends the browser
  // Throttling answers carry the wait in the body, in the HTTP Retry-After header, or both.
  bool retryAfterInBody = true;
  bool retryAfterHeader = false;
  // Asset downloads are redirected this many times before the bytes come; "http" sends the
  // redirects to a plain http address.
  int assetRedirects = 0;
  std::string assetRedirectScheme = "https";
  // records/lookup of more names than this is refused (CloudKit's limit: 200).
  int lookupLimit = 200;
  // The next change fetches that carry a sync token are refused with this per-zone error code.
  int refuseSyncTokens = 0;
  std::string refuseSyncTokenError = "BAD_REQUEST";
  // Every change fetch answers the zone's first page again, with a new token and more coming.
  bool cyclingFeed = false;
  // Every change fetch waits this long before answering.
  double pageDelaySeconds = 0;

  nlohmann::json toJson() const;
  // Sets the switches present in `changes`; a wrong type is std::invalid_argument. The action
  // "deleteZone" (a zone name) is not a switch: the control handler performs it.
  void apply(const nlohmann::json& changes);
};

struct CloudServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::filesystem::path certificate;
  std::filesystem::path privateKey;
  std::string apiToken;
  // /signin hands out a token only to a request carrying it (the server may be reachable by other
  // local users); without one, to nobody.
  std::string signInSecret;
  std::string containerID;
  int threads = 16;
  int keepAliveSeconds = 5;
  std::filesystem::path uploadFolder;  // asset bytes between upload and record save
  CloudServerFaults faults;
};

class CloudWebServer {
 public:
  // `database` must outlive the server. Throws std::runtime_error when the certificate cannot
  // be loaded.
  CloudWebServer(CloudDatabase& database, CloudServerOptions options);
  ~CloudWebServer();

  // Binds and returns the port (the chosen one for port 0).
  int bind();
  // Serves until stop(); returns false when serving failed.
  bool serve();
  void stop();
  std::string origin() const;

 private:
  // One answer being made, and the fault it is to suffer (decided when its request arrived).
  enum class AnswerFault { none, cut, stall };
  struct Reply {
    httplib::Response& response;
    AnswerFault fault = AnswerFault::none;
    double stall = 0;
  };

  void route();
  void handleDatabase(const httplib::Request& request, httplib::Response& response);
  nlohmann::json dispatch(const std::string& operation, const nlohmann::json& body);
  nlohmann::json usersCurrent(const nlohmann::json& body, std::stop_token none);
  // The current user at `endpoint` ("private/users/current", "public/users/caller", …): the answer,
  // or nullopt when usersEndpoint says that endpoint is not served.
  std::optional<nlohmann::json> currentUserAt(const std::string& endpoint);
  nlohmann::json zonesLookup(const nlohmann::json& body, std::stop_token none);
  nlohmann::json zonesModify(const nlohmann::json& body, std::stop_token none);
  nlohmann::json subscriptionsModify(const nlohmann::json& body, std::stop_token none);
  nlohmann::json recordsLookup(const nlohmann::json& body, std::stop_token none);
  nlohmann::json recordsModify(const nlohmann::json& body, std::stop_token none);
  nlohmann::json changesZone(const nlohmann::json& body, std::stop_token none);
  nlohmann::json assetsUpload(const nlohmann::json& body, std::stop_token none);
  void handleSignIn(const httplib::Request& request, httplib::Response& response);
  void handleUpload(const httplib::Request& request, httplib::Response& response);
  void handleAsset(const httplib::Request& request, httplib::Response& response);
  void handleControl(const httplib::Request& request, httplib::Response& response);
  // Takes the next pending fault for this reply; true when the answer is decided.
  bool injectFault(Reply& reply);
  void stallFor(double seconds) const;
  void setContent(Reply& reply, std::string body, const char* type);
  void send(Reply& reply, int status, const nlohmann::json& body);
  void sendError(Reply& reply, int status, const std::string& code, const std::string& reason,
                 std::optional<double> retryAfter = std::nullopt);
  std::string issueToken();
  nlohmann::json encodeRecord(const CloudRecord& record) const;
  CloudRecord decodeRecord(const nlohmann::json& record);

  CloudDatabase& database_;
  CloudServerOptions options_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;          // faults, tokens, subscriptions, uploads
  std::mutex databaseMutex_;  // one database call at a time
  std::set<std::string> validTokens_;
  std::set<std::string> subscriptions_;
  std::set<std::string> uploads_;  // receipts waiting for their record
  std::map<std::string, int> requestCounts_;  // database operations answered, by name
};

}  // namespace sonvella::cloud
