#include "tools/cloud-server/cloud_web_server.h"

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_writer.h"
#include "foundation/uuid.h"
#include "platform/cloud/local_cloud_database.h"

namespace sonvella::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kRequestLimit = 64u << 20;
const char* const kDatabasePrefix = "/database/1/";

// An operation the server does not know: answered 404.
struct UnknownOperation : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string codeOf(CloudErrorKind kind) {
  switch (kind) {
    case CloudErrorKind::unknownItem: return "NOT_FOUND";
    case CloudErrorKind::zoneNotFound: return "ZONE_NOT_FOUND";
    case CloudErrorKind::conflict: return "CONFLICT";
    case CloudErrorKind::throttled: return "THROTTLED";
    case CloudErrorKind::serviceUnavailable: return "TRY_AGAIN_LATER";
    case CloudErrorKind::authenticationRequired: return "AUTHENTICATION_REQUIRED";
    case CloudErrorKind::accessDenied: return "ACCESS_DENIED";
    case CloudErrorKind::quotaExceeded: return "QUOTA_EXCEEDED";
    case CloudErrorKind::invalidResponse: return "BAD_REQUEST";
    default: return "INTERNAL_ERROR";
  }
}

int statusOf(const std::string& code) {
  if (code == "NOT_FOUND" || code == "ZONE_NOT_FOUND") return 404;
  if (code == "CONFLICT" || code == "EXISTS") return 409;
  if (code == "THROTTLED") return 429;
  if (code == "TRY_AGAIN_LATER") return 503;
  if (code == "AUTHENTICATION_REQUIRED") return 421;
  if (code == "AUTHENTICATION_FAILED") return 401;
  if (code == "ACCESS_DENIED") return 403;
  if (code == "QUOTA_EXCEEDED") return 413;
  if (code == "BAD_REQUEST") return 400;
  return 500;
}

json itemError(const std::string& code, const std::string& reason) {
  return {{"serverErrorCode", code}, {"reason", reason}, {"uuid", makeUUID()}};
}

// A request the client got wrong: answered as BAD_REQUEST.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const json& need(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) throw BadRequest(std::string("missing ") + key);
  return object[key];
}

std::string needString(const json& object, const char* key) {
  const json& value = need(object, key);
  if (!value.is_string()) throw BadRequest(std::string(key) + " is not a string");
  return value.get<std::string>();
}

std::string zoneNameOf(const json& holder) { return needString(need(holder, "zoneID"), "zoneName"); }

std::string escapeQuery(const std::string& text) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

json CloudServerFaults::toJson() const {
  return {{"fail503", fail503},
          {"fail429", fail429},
          {"fail421", fail421},
          {"retryAfter", retryAfter},
          {"rotateTokens", rotateTokens},
          {"rejectStaleTokens", rejectStaleTokens},
          {"cutBodies", cutBodies},
          {"stallAnswers", stallAnswers},
          {"stallSeconds", stallSeconds},
          {"zoneExistsError", zoneExistsError},
          {"subscriptionExistsError", subscriptionExistsError},
          {"callbackWithSession", callbackWithSession},
          {"callbackTokenName", callbackTokenName},
          {"callbackInFragment", callbackInFragment},
          {"usersEndpoint", usersEndpoint},
          {"usersRefusal", usersRefusal},
          {"fail401", fail401},
          {"webAccessOff", webAccessOff},
          {"signInCallback", signInCallback},
          {"retryAfterInBody", retryAfterInBody},
          {"retryAfterHeader", retryAfterHeader},
          {"assetRedirects", assetRedirects},
          {"assetRedirectScheme", assetRedirectScheme},
          {"lookupLimit", lookupLimit},
          {"refuseSyncTokens", refuseSyncTokens},
          {"refuseSyncTokenError", refuseSyncTokenError},
          {"cyclingFeed", cyclingFeed},
          {"pageDelaySeconds", pageDelaySeconds}};
}

void CloudServerFaults::apply(const json& changes) {
  if (!changes.is_object()) throw std::invalid_argument("the switches must be a JSON object");
  auto take = [&](const char* key, auto& field) {
    auto it = changes.find(key);
    if (it == changes.end()) return;
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) throw std::invalid_argument(std::string(key) + " must be true or false");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
    } else {
      if (!it->is_number()) throw std::invalid_argument(std::string(key) + " must be a number");
    }
    field = it->get<T>();
  };
  take("fail503", fail503);
  take("fail429", fail429);
  take("fail421", fail421);
  take("retryAfter", retryAfter);
  take("rotateTokens", rotateTokens);
  take("rejectStaleTokens", rejectStaleTokens);
  take("cutBodies", cutBodies);
  take("stallAnswers", stallAnswers);
  take("stallSeconds", stallSeconds);
  take("zoneExistsError", zoneExistsError);
  take("subscriptionExistsError", subscriptionExistsError);
  take("callbackWithSession", callbackWithSession);
  take("callbackTokenName", callbackTokenName);
  take("callbackInFragment", callbackInFragment);
  take("usersEndpoint", usersEndpoint);
  take("usersRefusal", usersRefusal);
  take("fail401", fail401);
  if (callbackTokenName != "ckWebAuthToken" && callbackTokenName != "ckSession")
    throw std::invalid_argument("callbackTokenName must be ckWebAuthToken or ckSession");
  if (usersEndpoint != "private" && usersEndpoint != "public-caller" && usersEndpoint != "public-current")
    throw std::invalid_argument("usersEndpoint must be private, public-caller or public-current");
  take("webAccessOff", webAccessOff);
  take("signInCallback", signInCallback);
  take("retryAfterInBody", retryAfterInBody);
  take("retryAfterHeader", retryAfterHeader);
  take("assetRedirects", assetRedirects);
  take("assetRedirectScheme", assetRedirectScheme);
  take("lookupLimit", lookupLimit);
  take("refuseSyncTokens", refuseSyncTokens);
  take("refuseSyncTokenError", refuseSyncTokenError);
  take("cyclingFeed", cyclingFeed);
  take("pageDelaySeconds", pageDelaySeconds);
}

CloudWebServer::CloudWebServer(CloudDatabase& database, CloudServerOptions options)
    : database_(database), options_(std::move(options)) {
  if (options_.faults.signInCallback.empty()) options_.faults.signInCallback = "cloudkit-" + options_.containerID + "://";
  files::createDirectories(options_.uploadFolder, 0700);
  server_ = std::make_unique<httplib::SSLServer>(options_.certificate.c_str(), options_.privateKey.c_str());
  if (!server_->is_valid()) throw std::runtime_error("cannot load the certificate or its key");
  // Our own pool, larger than the default, and a short keep-alive: a stalled or idle connection
  // holds a worker only briefly, so it cannot starve the other clients.
  int threads = options_.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server_->set_keep_alive_timeout(options_.keepAliveSeconds);
  server_->set_keep_alive_max_count(100000);
  server_->set_read_timeout(10);
  server_->set_write_timeout(10);
  server_->set_payload_max_length(kRequestLimit);
  // An answer goes out as headers and then body; with Nagle's algorithm the body waits for the
  // client's delayed acknowledgement of the headers, about 40 ms for every small answer.
  server_->set_tcp_nodelay(true);
  route();
}

CloudWebServer::~CloudWebServer() = default;

int CloudWebServer::bind() {
  if (options_.port == 0) port_ = server_->bind_to_any_port(options_.host);
  else port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  if (port_ <= 0) throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  return port_;
}

bool CloudWebServer::serve() { return server_->listen_after_bind(); }

void CloudWebServer::stop() {
  stopping_ = true;
  server_->stop();
}

std::string CloudWebServer::origin() const { return "https://" + options_.host + ":" + std::to_string(port_); }

void CloudWebServer::route() {
  auto database = [this](const httplib::Request& q, httplib::Response& r) { handleDatabase(q, r); };
  server_->Post(R"(/database/1/.*)", database);
  server_->Get(R"(/database/1/.*)", database);
  server_->Get("/signin", [this](const httplib::Request& q, httplib::Response& r) { handleSignIn(q, r); });
  server_->Post(R"(/upload/([0-9a-f-]+))", [this](const httplib::Request& q, httplib::Response& r) { handleUpload(q, r); });
  server_->Get(R"(/assets/([0-9a-f]+)/.*)", [this](const httplib::Request& q, httplib::Response& r) { handleAsset(q, r); });
  server_->Get("/control", [this](const httplib::Request& q, httplib::Response& r) { handleControl(q, r); });
  server_->Post("/control", [this](const httplib::Request& q, httplib::Response& r) { handleControl(q, r); });
}

std::string CloudWebServer::issueToken() {
  // "+", "/" and "=" on purpose: the client must percent-encode them.
  std::string token = "v1+/" + base64Encode(secureRandomBytes(25));
  validTokens_.insert(token);
  return token;
}

// Sleeps for a stalled answer, ending early when the server stops.
void CloudWebServer::stallFor(double seconds) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Serves `body` as the reply's fault asks: all of it after a stall, or half and then a closed
// connection.
void CloudWebServer::setContent(Reply& reply, std::string body, const char* type) {
  AnswerFault fault = reply.fault;
  double stall = reply.stall;
  reply.fault = AnswerFault::none;
  if (fault == AnswerFault::none) return reply.response.set_content(std::move(body), type);
  auto shared = std::make_shared<std::string>(std::move(body));
  reply.response.set_content_provider(
      shared->size(), type, [this, shared, fault, stall](size_t offset, size_t, httplib::DataSink& sink) {
        if (fault == AnswerFault::stall) {
          stallFor(stall);
          sink.write(shared->data() + offset, shared->size() - offset);
          return true;
        }
        sink.write(shared->data(), shared->size() / 2);
        return false;
      });
}

void CloudWebServer::send(Reply& reply, int status, const json& body) {
  reply.response.status = status;
  setContent(reply, writeJson(body, JsonStyle{false, false}), "application/json");
}

void CloudWebServer::sendError(Reply& reply, int status, const std::string& code,
                               const std::string& reason, std::optional<double> retryAfter) {
  json body = itemError(code, reason);
  if (retryAfter) body["retryAfter"] = *retryAfter;
  if (code == "AUTHENTICATION_REQUIRED")
    body["redirectURL"] = origin() + "/signin?container=" + escapeQuery(options_.containerID);
  send(reply, status, body);
}

bool CloudWebServer::injectFault(Reply& reply) {
  reply.fault = AnswerFault::none;
  std::unique_lock lock(mutex_);
  CloudServerFaults& f = options_.faults;
  if (f.cutBodies > 0) {
    --f.cutBodies;
    reply.fault = AnswerFault::cut;
  } else if (f.stallAnswers > 0) {
    --f.stallAnswers;
    reply.fault = AnswerFault::stall;
    reply.stall = f.stallSeconds;
  }
  double retryAfter = f.retryAfter;
  std::optional<double> inBody;
  if (f.retryAfterInBody) inBody = retryAfter;
  // The header holds whole seconds.
  if (f.retryAfterHeader && (f.fail503 > 0 || f.fail429 > 0))
    reply.response.set_header("Retry-After", std::to_string(static_cast<long long>(std::ceil(retryAfter))));
  if (f.fail503 > 0) {
    --f.fail503;
    lock.unlock();
    sendError(reply, 503, "TRY_AGAIN_LATER", "the service is busy", inBody);
    return true;
  }
  if (f.fail429 > 0) {
    --f.fail429;
    lock.unlock();
    sendError(reply, 429, "THROTTLED", "too many requests", inBody);
    return true;
  }
  if (f.fail421 > 0) {
    --f.fail421;
    lock.unlock();
    sendError(reply, 421, "AUTHENTICATION_REQUIRED", "sign in again");
    return true;
  }
  return false;
}

void CloudWebServer::handleDatabase(const httplib::Request& request, httplib::Response& response) {
  Reply reply{response};
  // /database/1/{container}/{environment}/private/{operation}
  std::string rest = request.path.substr(std::string(kDatabasePrefix).size());
  auto slash1 = rest.find('/');
  auto slash2 = slash1 == std::string::npos ? slash1 : rest.find('/', slash1 + 1);
  auto slash3 = slash2 == std::string::npos ? slash2 : rest.find('/', slash2 + 1);
  if (slash3 == std::string::npos) return sendError(reply, 404, "NOT_FOUND", "no such endpoint");
  std::string container = rest.substr(0, slash1);
  std::string environment = rest.substr(slash1 + 1, slash2 - slash1 - 1);
  std::string scope = rest.substr(slash2 + 1, slash3 - slash2 - 1);
  std::string operation = rest.substr(slash3 + 1);
  if (!constantTimeEquals(request.get_param_value("ckAPIToken"), options_.apiToken) ||
      container != options_.containerID)
    return sendError(reply, 401, "AUTHENTICATION_FAILED", "unknown API token or container");
  bool userEndpoint = operation == "users/current" || operation == "users/caller";
  if ((environment != "development" && environment != "production") ||
      (scope != "private" && !(scope == "public" && userEndpoint)))
    return sendError(reply, 404, "NOT_FOUND", "only the private database is served");
  if (injectFault(reply)) return;
  {
    std::lock_guard lock(mutex_);
    std::string token = request.get_param_value("ckWebAuthToken");
    if (token.empty() || !validTokens_.count(token)) {
      json body = itemError("AUTHENTICATION_REQUIRED", "sign in to use the private database");
      body["redirectURL"] = origin() + "/signin?container=" + escapeQuery(options_.containerID);
      response.status = 421;
      response.set_content(writeJson(body, JsonStyle{false, false}), "application/json");
      return;
    }
    if (options_.faults.webAccessOff) {
      response.status = 403;
      response.set_content(writeJson(itemError("ACCESS_DENIED", "private db access disabled for this account"),
                                     JsonStyle{false, false}),
                           "application/json");
      return;
    }
    if (options_.faults.fail401 > 0) {
      --options_.faults.fail401;
      response.status = 401;
      response.set_content(writeJson(itemError("AUTHENTICATION_FAILED", "Authentication failed"), JsonStyle{false, false}),
                           "application/json");
      return;
    }
    if (options_.faults.rotateTokens) {
      if (options_.faults.rejectStaleTokens) validTokens_.erase(token);
      response.set_header("X-Apple-CloudKit-Web-Auth-Token", issueToken());
    }
  }
  double pageDelay = 0;
  {
    std::lock_guard lock(mutex_);
    ++requestCounts_[operation];
    if (operation == "changes/zone") pageDelay = options_.faults.pageDelaySeconds;
  }
  // A slow page holds only its own request, never the database.
  if (pageDelay > 0) stallFor(pageDelay);
  if (userEndpoint) {
    std::string refusal;
    {
      std::lock_guard lock(mutex_);
      refusal = options_.faults.usersRefusal;
    }
    if (auto user = currentUserAt(scope + "/" + operation)) return send(reply, 200, *user);
    return sendError(reply, statusOf(refusal), refusal, "endpoint not applicable in the database type '" + scope + "db'");
  }
  json body;
  if (!request.body.empty()) {
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return sendError(reply, 400, "BAD_REQUEST", "the body is not a JSON object");
  }
  try {
    json answer = dispatch(operation, body);
    send(reply, 200, answer);
  } catch (const UnknownOperation& e) {
    sendError(reply, 404, "NOT_FOUND", e.what());
  } catch (const BadRequest& e) {
    sendError(reply, 400, "BAD_REQUEST", e.what());
  } catch (const std::invalid_argument& e) {
    sendError(reply, 400, "BAD_REQUEST", e.what());
  } catch (const nlohmann::json::exception& e) {  // a value of the wrong type in the request
    sendError(reply, 400, "BAD_REQUEST", e.what());
  } catch (const CloudError& e) {
    std::string code = codeOf(e.kind());
    sendError(reply, statusOf(code), code, e.what(), e.retryAfter());
  } catch (const std::exception& e) {
    sendError(reply, 500, "INTERNAL_ERROR", e.what());
  }
}

// One handler per operation; every one runs with the database to itself.
json CloudWebServer::dispatch(const std::string& operation, const json& body) {
  using Handler = json (CloudWebServer::*)(const json&, std::stop_token);
  static const std::map<std::string, Handler, std::less<>> kOperations = {
      {"zones/lookup", &CloudWebServer::zonesLookup},
      {"zones/modify", &CloudWebServer::zonesModify},
      {"subscriptions/modify", &CloudWebServer::subscriptionsModify},
      {"records/lookup", &CloudWebServer::recordsLookup},
      {"records/modify", &CloudWebServer::recordsModify},
      {"changes/zone", &CloudWebServer::changesZone},
      {"assets/upload", &CloudWebServer::assetsUpload},
  };
  auto handler = kOperations.find(operation);
  if (handler == kOperations.end()) throw UnknownOperation("no such operation: " + operation);
  std::lock_guard lock(databaseMutex_);
  return (this->*handler->second)(body, std::stop_token());
}

json CloudWebServer::usersCurrent(const json&, std::stop_token none) {
  return {{"userRecordName", database_.currentUserRecordName(none)}};
}

std::optional<json> CloudWebServer::currentUserAt(const std::string& endpoint) {
  std::string served;
  {
    std::lock_guard lock(mutex_);
    served = options_.faults.usersEndpoint;
  }
  std::lock_guard lock(databaseMutex_);
  if (endpoint == "private/users/current" && served == "private") return usersCurrent({}, {});
  if (endpoint == "public/users/current" && served == "public-current")
    return json{{"userRecordName", database_.currentUserRecordName({})}, {"firstName", ""}, {"lastName", ""}};
  if (endpoint == "public/users/caller" && served == "public-caller")
    return json{{"users", json::array({{{"userRecordName", database_.currentUserRecordName({})},
                                        {"nameComponents", json::object()},
                                        {"lookupInfo", json::object()}}})}};
  return std::nullopt;
}

json CloudWebServer::zonesLookup(const json& body, std::stop_token none) {
  json zones = json::array();
  for (const json& wanted : need(body, "zones")) {
    std::string zoneName = needString(wanted, "zoneName");
    try {
      CloudZoneChanges changes = database_.fetchZoneChanges(zoneName, std::nullopt, {"-"}, 1, none);
      zones.push_back({{"zoneID", {{"zoneName", zoneName},
                                   {"ownerRecordName", database_.currentUserRecordName(none)},
                                   {"zoneType", "REGULAR_CUSTOM_ZONE"}}},
                       {"syncToken", changes.syncToken}});
    } catch (const CloudError& e) {
      if (e.kind() != CloudErrorKind::zoneNotFound) throw;
      json error = itemError("ZONE_NOT_FOUND", "zone " + zoneName + " does not exist");
      error["zoneID"] = {{"zoneName", zoneName}};
      zones.push_back(error);
    }
  }
  return {{"zones", zones}};
}

json CloudWebServer::zonesModify(const json& body, std::stop_token none) {
  json zones = json::array();
  for (const json& op : need(body, "operations")) {
    std::string zoneName = zoneNameOf(need(op, "zone"));
    if (needString(op, "operationType") != "create") throw BadRequest("only zone creation is served");
    bool exists = true;
    try {
      database_.fetchZoneChanges(zoneName, std::nullopt, {"-"}, 1, none);
    } catch (const CloudError& e) {
      if (e.kind() != CloudErrorKind::zoneNotFound) throw;
      exists = false;
    }
    std::string existsError;
    {
      std::lock_guard state(mutex_);
      existsError = options_.faults.zoneExistsError;
    }
    json id = {{"zoneName", zoneName}, {"ownerRecordName", database_.currentUserRecordName(none)},
               {"zoneType", "REGULAR_CUSTOM_ZONE"}};
    if (exists && !existsError.empty()) {
      json error = itemError(existsError, "the zone exists already");
      error["zoneID"] = id;
      zones.push_back(error);
      continue;
    }
    database_.saveZone(zoneName, none);
    zones.push_back({{"zoneID", id}});
  }
  return {{"zones", zones}};
}

json CloudWebServer::subscriptionsModify(const json& body, std::stop_token none) {
  json subscriptions = json::array();
  for (const json& op : need(body, "operations")) {
    const json& subscription = need(op, "subscription");
    std::string id = needString(subscription, "subscriptionID");
    std::string zoneName = zoneNameOf(subscription);
    if (needString(subscription, "subscriptionType") != "zone") throw BadRequest("only zone subscriptions are served");
    std::string existsError;
    bool seen;
    {
      std::lock_guard state(mutex_);
      existsError = options_.faults.subscriptionExistsError;
      seen = subscriptions_.count(zoneName + "/" + id) > 0;
    }
    try {
      database_.saveZoneSubscription(id, zoneName, none);
    } catch (const CloudError& e) {
      json error = itemError(codeOf(e.kind()), e.what());
      error["subscriptionID"] = id;
      subscriptions.push_back(error);
      continue;
    }
    {
      std::lock_guard state(mutex_);
      subscriptions_.insert(zoneName + "/" + id);
    }
    if (seen && !existsError.empty()) {
      json error = itemError(existsError, "the subscription exists already");
      error["subscriptionID"] = id;
      subscriptions.push_back(error);
    } else {
      subscriptions.push_back({{"subscriptionID", id}, {"subscriptionType", "zone"}, {"zoneID", subscription["zoneID"]}});
    }
  }
  return {{"subscriptions", subscriptions}};
}

json CloudWebServer::recordsLookup(const json& body, std::stop_token none) {
  std::string zoneName = zoneNameOf(body);
  int limit;
  {
    std::lock_guard state(mutex_);
    limit = options_.faults.lookupLimit;
  }
  if (need(body, "records").size() > static_cast<size_t>(std::max(0, limit)))
    throw BadRequest("LIMIT_EXCEEDED: more records than one lookup may ask for");
  std::optional<std::set<std::string>> keys;
  if (body.contains("desiredKeys")) keys = body["desiredKeys"].get<std::set<std::string>>();
  json records = json::array();
  for (const json& wanted : need(body, "records")) {
    std::string name = needString(wanted, "recordName");
    try {
      CloudRecord record = database_.fetchRecord(zoneName, name, none);
      if (keys) std::erase_if(record.fields, [&](const auto& field) { return !keys->count(field.first); });
      records.push_back(encodeRecord(record));
    } catch (const CloudError& e) {
      if (e.kind() == CloudErrorKind::zoneNotFound) throw;
      json error = itemError(codeOf(e.kind()), e.what());
      error["recordName"] = name;
      records.push_back(error);
    }
  }
  return {{"records", records}};
}

json CloudWebServer::recordsModify(const json& body, std::stop_token none) {
  std::string zoneName = zoneNameOf(body);
  json records = json::array();
  for (const json& op : need(body, "operations")) {
    std::string type = needString(op, "operationType");
    const json& sent = need(op, "record");
    std::string name = needString(sent, "recordName");
    try {
      if (type == "delete" || type == "forceDelete") {
        database_.deleteRecord(zoneName, name, none);
        records.push_back({{"recordName", name}, {"deleted", true}});
        continue;
      }
      CloudRecord record = decodeRecord(sent);
      if (type == "create") {
        record.recordChangeTag.reset();
      } else if (type == "update" || type == "replace") {
        if (!record.recordChangeTag) throw BadRequest(type + " needs a recordChangeTag");
        if (type == "update") {
          // Fields not sent keep their values.
          CloudRecord current = database_.fetchRecord(zoneName, name, none);
          for (auto& [key, value] : current.fields) record.fields.try_emplace(key, value);
        }
      } else if (type == "forceUpdate" || type == "forceReplace") {
        try {
          CloudRecord current = database_.fetchRecord(zoneName, name, none);
          record.recordChangeTag = current.recordChangeTag;
          if (type == "forceUpdate")
            for (auto& [key, value] : current.fields) record.fields.try_emplace(key, value);
        } catch (const CloudError& e) {
          if (e.kind() != CloudErrorKind::unknownItem) throw;
          record.recordChangeTag.reset();
        }
      } else {
        throw BadRequest("unknown operationType " + type);
      }
      CloudRecord saved = database_.saveRecord(zoneName, record, none);
      for (const auto& [key, value] : record.fields)
        if (const auto* asset = std::get_if<CloudAsset>(&value); asset && asset->file) {
          std::error_code ignored;
          fs::remove(*asset->file, ignored);
        }
      records.push_back(encodeRecord(saved));
    } catch (const CloudError& e) {
      if (e.kind() == CloudErrorKind::zoneNotFound) throw;
      std::string code = codeOf(e.kind());
      if (code == "CONFLICT" && type == "create") code = "EXISTS";
      json error = itemError(code, e.what());
      error["recordName"] = name;
      records.push_back(error);
    }
  }
  return {{"records", records}};
}

json CloudWebServer::changesZone(const json& body, std::stop_token none) {
  json zones = json::array();
  for (const json& zone : need(body, "zones")) {
    std::string zoneName = zoneNameOf(zone);
    std::optional<std::string> token;
    if (zone.contains("syncToken") && !zone["syncToken"].is_null()) token = needString(zone, "syncToken");
    std::vector<std::string> keys;
    if (zone.contains("desiredKeys")) keys = zone["desiredKeys"].get<std::vector<std::string>>();
    int limit = zone.contains("resultsLimit") ? zone["resultsLimit"].get<int>() : 200;
    bool cycling;
    std::string refusal;
    {
      std::lock_guard state(mutex_);
      CloudServerFaults& f = options_.faults;
      cycling = f.cyclingFeed;
      if (token && f.refuseSyncTokens > 0) {
        --f.refuseSyncTokens;
        refusal = f.refuseSyncTokenError;
      }
    }
    if (!refusal.empty()) {
      json error = itemError(refusal, "the sync token is not accepted");
      error["zoneID"] = {{"zoneName", zoneName}};
      zones.push_back(error);
      continue;
    }
    try {
      CloudZoneChanges changes = database_.fetchZoneChanges(zoneName, cycling ? std::nullopt : token, keys, limit, none);
      if (cycling) {
        // A new token on every page, the same records, and always more to come.
        changes.syncToken = "cycle-" + makeUUID();
        changes.moreComing = true;
      }
      json records = json::array();
      for (const auto& record : changes.modified) records.push_back(encodeRecord(record));
      for (const auto& name : changes.deleted) records.push_back({{"recordName", name}, {"deleted", true}});
      zones.push_back({{"zoneID", {{"zoneName", zoneName}}},
                       {"syncToken", changes.syncToken},
                       {"moreComing", changes.moreComing},
                       {"records", records}});
    } catch (const CloudError& e) {
      json error = itemError(codeOf(e.kind()), e.what());
      error["zoneID"] = {{"zoneName", zoneName}};
      zones.push_back(error);
    }
  }
  return {{"zones", zones}};
}

json CloudWebServer::assetsUpload(const json& body, std::stop_token none) {
  zoneNameOf(body);
  json tokens = json::array();
  for (const json& wanted : need(body, "tokens")) {
    std::string receipt = makeUUID();
    {
      std::lock_guard state(mutex_);
      uploads_.insert(receipt);
    }
    tokens.push_back({{"recordName", needString(wanted, "recordName")},
                      {"fieldName", needString(wanted, "fieldName")},
                      {"url", origin() + "/upload/" + receipt}});
  }
  return {{"tokens", tokens}};
}

json CloudWebServer::encodeRecord(const CloudRecord& record) const {
  json fields = json::object();
  for (const auto& [key, value] : record.fields) {
    if (const auto* text = std::get_if<std::string>(&value)) fields[key] = {{"value", *text}, {"type", "STRING"}};
    else if (const auto* bytes = std::get_if<CloudBytes>(&value))
      fields[key] = {{"value", base64Encode(bytes->data)}, {"type", "BYTES"}};
    else if (const auto* asset = std::get_if<CloudAsset>(&value)) {
      json file = {{"fileChecksum", asset->reference},
                   {"downloadURL", origin() + "/assets/" + asset->reference + "/${f}"}};
      if (asset->size) file["size"] = *asset->size;
      fields[key] = {{"value", file}, {"type", "ASSETID"}};
    }
  }
  json out = {{"recordName", record.recordName}, {"recordType", record.recordType}, {"fields", fields}};
  if (record.recordChangeTag) out["recordChangeTag"] = *record.recordChangeTag;
  return out;
}

CloudRecord CloudWebServer::decodeRecord(const json& sent) {
  CloudRecord record;
  record.recordName = needString(sent, "recordName");
  record.recordType = needString(sent, "recordType");
  if (sent.contains("recordChangeTag") && !sent["recordChangeTag"].is_null())
    record.recordChangeTag = needString(sent, "recordChangeTag");
  if (!sent.contains("fields")) return record;
  const json& fields = sent["fields"];
  if (!fields.is_object()) throw BadRequest("fields is not an object");
  for (const auto& [key, field] : fields.items()) {
    std::string type = needString(field, "type");
    const json& value = need(field, "value");
    if (type == "STRING") {
      if (!value.is_string()) throw BadRequest(key + " is not a string");
      record.fields[key] = value.get<std::string>();
    } else if (type == "BYTES") {
      if (!value.is_string()) throw BadRequest(key + " is not Base64 text");
      auto bytes = base64Decode(value.get<std::string>());
      if (!bytes) throw BadRequest(key + " is not Base64 text");
      record.fields[key] = CloudBytes{*bytes};
    } else if (type == "ASSETID") {
      std::string receipt = needString(value, "receipt");
      if (!parseUUID(receipt)) throw BadRequest("unknown asset receipt");
      fs::path file = options_.uploadFolder / receipt;
      if (!files::existsNoFollow(file)) throw BadRequest("unknown asset receipt");
      record.fields[key] = CloudAsset{file, "", std::nullopt};
    } else {
      throw BadRequest("field type " + type + " is not served");
    }
  }
  return record;
}

void CloudWebServer::handleUpload(const httplib::Request& request, httplib::Response& response) {
  Reply reply{response};
  if (injectFault(reply)) return;
  std::string receipt = request.matches[1];
  {
    std::lock_guard state(mutex_);
    if (!uploads_.erase(receipt)) return sendError(reply, 404, "NOT_FOUND", "no upload waits at this address");
  }
  if (request.body.size() > static_cast<size_t>(kMaxAssetBytes))
    return sendError(reply, 413, "QUOTA_EXCEEDED", "the asset is too large");
  files::writeFileAtomically(options_.uploadFolder / receipt, request.body, 0600);
  send(reply, 200,
       {{"singleFile",
         {{"wrappingKey", base64Encode(secureRandomBytes(16))},
          {"fileChecksum", base64Encode(sha256Hex(request.body))},
          {"receipt", receipt},
          {"referenceChecksum", base64Encode(secureRandomBytes(8))},
          {"size", request.body.size()}}}});
}

void CloudWebServer::handleAsset(const httplib::Request& request, httplib::Response& response) {
  Reply reply{response};
  // Asset addresses are handed out to be fetched without any of the user's credentials.
  for (const char* parameter : {"ckAPIToken", "ckWebAuthToken"})
    if (request.has_param(parameter)) return sendError(reply, 400, "BAD_REQUEST", "asset requests carry no tokens");
  for (const char* header : {"Authorization", "Cookie"})
    if (request.has_header(header)) return sendError(reply, 400, "BAD_REQUEST", "asset requests carry no credentials");
  if (injectFault(reply)) return;
  std::string digest = request.matches[1];
  int hop = 0;
  if (request.has_param("hop")) hop = std::atoi(request.get_param_value("hop").c_str());
  int redirects;
  std::string scheme;
  {
    std::lock_guard state(mutex_);
    redirects = options_.faults.assetRedirects;
    scheme = options_.faults.assetRedirectScheme;
  }
  if (hop < redirects) {
    std::string target = origin() + "/assets/" + digest + "/asset?hop=" + std::to_string(hop + 1);
    if (scheme == "http") target = "http://" + target.substr(std::string("https://").size());
    response.status = 302;
    response.set_header("Location", target);
    return response.set_content("redirected", "text/plain");
  }
  fs::path temporary = options_.uploadFolder / (".download-" + makeUUID());
  try {
    {
      std::lock_guard lock(databaseMutex_);
      database_.fetchAsset(CloudAsset{std::nullopt, digest, std::nullopt}, temporary, {});
    }
    std::string bytes = files::readFile(temporary);
    fs::remove(temporary);
    response.status = 200;
    setContent(reply, std::move(bytes), "application/octet-stream");
  } catch (const CloudError& e) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    std::string code = codeOf(e.kind());
    sendError(reply, statusOf(code), code, e.what());
  }
}

void CloudWebServer::handleSignIn(const httplib::Request& request, httplib::Response& response) {
  Reply reply{response};
  if (options_.signInSecret.empty() || !constantTimeEquals(request.get_param_value("secret"), options_.signInSecret))
    return sendError(reply, 403, "ACCESS_DENIED", "the sign-in page needs the secret the server was started with");
  std::string callback;
  std::string token;
  std::string session;
  std::string tokenName;
  bool inFragment = false;
  {
    std::lock_guard state(mutex_);
    callback = options_.faults.signInCallback;
    // A sign-in started by the command line may ask for its own loopback listener: nothing but
    // a local http address is taken, so the token never leaves this computer.
    std::string asked = request.get_param_value("callback");
    if (asked.starts_with("http://127.0.0.1:")) callback = asked;
    if (!options_.faults.webAccessOff) token = issueToken();
    if (options_.faults.callbackWithSession) session = base64Encode(secureRandomBytes(12));
    tokenName = options_.faults.callbackTokenName;
    inFragment = options_.faults.callbackInFragment;
  }
  std::string items;
  if (token.empty()) items = "ckError=" + escapeQuery("web access is off for this account");
  else items = tokenName + "=" + escapeQuery(token);
  if (!session.empty()) items += "&ckSession=" + escapeQuery(session);
  std::string location = callback;
  if (inFragment) location += "#" + items;
  else location += (callback.find('?') == std::string::npos ? "?" : "&") + items;
  response.status = 302;
  response.set_header("Location", location);
  response.set_header("Cache-Control", "no-store");
}

void CloudWebServer::handleControl(const httplib::Request& request, httplib::Response& response) {
  Reply reply{response};
  if (!constantTimeEquals(request.get_param_value("ckAPIToken"), options_.apiToken))
    return sendError(reply, 401, "AUTHENTICATION_FAILED", "the control needs the API token");
  if (request.method == "POST") {
    json changes = json::parse(request.body, nullptr, false);
    try {
      if (changes.is_object() && changes.contains("deleteZone")) {
        // The user deletes the zone in iCloud's settings.
        auto* local = dynamic_cast<LocalCloudDatabase*>(&database_);
        if (!local || !changes["deleteZone"].is_string()) throw std::invalid_argument("deleteZone needs a zone name");
        std::lock_guard lock(databaseMutex_);
        local->deleteZone(changes["deleteZone"].get<std::string>());
        changes.erase("deleteZone");
      }
      std::lock_guard state(mutex_);
      options_.faults.apply(changes);
    } catch (const std::exception& e) {
      response.status = 400;
      return response.set_content(writeJson(itemError("BAD_REQUEST", e.what())), "application/json");
    }
  }
  std::lock_guard state(mutex_);
  json answer = options_.faults.toJson();
  answer["requestCounts"] = requestCounts_;
  response.set_content(writeJson(answer, JsonStyle{false, false}), "application/json");
}

}  // namespace sonvella::cloud
