#include "agent-bridge/access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"

namespace sonvella {
namespace fs = std::filesystem;

nlohmann::json BridgeAccessScope::toJson() const {
  return {{"allRecordings", allRecordings}, {"recordingIDs", recordingIDs}};
}

BridgeAccessScope BridgeAccessScope::fromJson(const nlohmann::json& j) {
  expectObject(j, "scope");
  return {required<bool>(j, "allRecordings"), required<std::set<std::string>>(j, "recordingIDs")};
}

nlohmann::json BridgeGrant::toJson() const {
  return {{"clientID", clientID}, {"scope", scope.toJson()}, {"createdAt", createdAt}, {"credentialPath", credentialPath}};
}

BridgeGrant BridgeGrant::fromJson(const nlohmann::json& j) {
  expectObject(j, "grant");
  return {required<std::string>(j, "clientID"), required<BridgeAccessScope>(j, "scope"),
          required<std::string>(j, "createdAt"), required<std::string>(j, "credentialPath")};
}

nlohmann::json BridgeGrantRecord::toJson() const { return {{"grant", grant.toJson()}, {"tokenDigest", tokenDigest}}; }

BridgeGrantRecord BridgeGrantRecord::fromJson(const nlohmann::json& j) {
  expectObject(j, "grant record");
  return {required<BridgeGrant>(j, "grant"), required<std::string>(j, "tokenDigest")};
}

nlohmann::json BridgeCredential::toJson() const { return {{"clientID", clientID}, {"token", token}}; }

BridgeCredential BridgeCredential::fromJson(const nlohmann::json& j) {
  expectObject(j, "credential");
  return {required<std::string>(j, "clientID"), required<std::string>(j, "token")};
}

std::string checkClientID(std::string_view clientID) {
  bool ok = !clientID.empty() && clientID.size() <= 64 &&
            std::all_of(clientID.begin(), clientID.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_';
            });
  if (!ok) throw BridgeError::invalidArgument("client");
  return std::string(clientID);
}

std::string normalizeRecordingOrJobID(std::string_view id) {
  auto parsed = parseUUID(id);
  if (!parsed) throw BridgeError::invalidArgument("recording or job ID");
  return *parsed;
}

namespace {

constexpr std::uintmax_t kGrantListingLimit = 8388608;
constexpr std::uintmax_t kGrantAuthorizeLimit = 1048576;
constexpr std::uintmax_t kCredentialLimit = 16384;

std::string grantPath(const std::string& clientID) { return "grants/" + clientID + ".json"; }
std::string credentialPath(const std::string& clientID) { return "credentials/" + clientID + ".json"; }

void removeIfPresent(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) files::throwErrno("cannot remove", path, errno);
}

}  // namespace

BridgeGrant AgentAccessController::grant(std::string_view clientIDText, bool allRecordings,
                                         const std::set<std::string>& recordingIDs) const {
  std::string clientID = checkClientID(clientIDText);
  std::set<std::string> normalized;
  for (const auto& id : recordingIDs) normalized.insert(normalizeRecordingOrJobID(id));
  if (!allRecordings && normalized.empty()) throw BridgeError::invalidArgument("请选择至少一条录音");
  // Stored absolute and through real folders, so a snippet made from any working directory
  // finds it and authorization, which resolves links, compares equal paths.
  std::error_code ec;
  fs::path realState = fs::weakly_canonical(files::standardize(stateRoot_), ec);
  if (ec) throw BridgeError(BridgeError::Case::unsafePath);
  fs::path credentialURL = realState / credentialPath(clientID);
  std::string token = base64Encode(secureRandomBytes(32));
  BridgeGrant grant{clientID, {allRecordings, normalized}, formatTimestamp(now()), credentialURL.string()};
  writePrivateFileAtomically(writeJson(BridgeCredential{clientID, token}.toJson(), kStateFileJson),
                             credentialURL);
  writePrivateFileAtomically(writeJson(BridgeGrantRecord{grant, sha256Hex(token)}.toJson(), kStateFileJson),
                             stateRoot_ / grantPath(clientID));
  return grant;
}

void AgentAccessController::revoke(std::string_view clientIDText) const {
  std::string clientID = checkClientID(clientIDText);
  removeIfPresent(containedFileURL(grantPath(clientID), stateRoot_, false));
  removeIfPresent(containedFileURL(credentialPath(clientID), stateRoot_, false));
}

std::vector<BridgeGrant> AgentAccessController::grants() const {
  std::vector<BridgeGrant> result;
  std::error_code ec;
  fs::directory_iterator it(stateRoot_ / "grants", ec);
  if (ec) return result;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    try {
      result.push_back(readBoundedJSON<BridgeGrantRecord>(it->path(), kGrantListingLimit).grant);
    } catch (const std::exception&) {
      // Unreadable, oversized or foreign entries are not grants.
    }
  }
  std::sort(result.begin(), result.end(),
            [](const BridgeGrant& a, const BridgeGrant& b) { return a.clientID < b.clientID; });
  return result;
}

std::optional<BridgeGrant> AgentAccessController::grantOf(std::string_view clientIDText) const {
  const std::string clientID = checkClientID(clientIDText);
  const fs::path file = containedFileURL(grantPath(clientID), stateRoot_, false);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw fs::filesystem_error("cannot read", file, ec);
  return readBoundedJSON<BridgeGrantRecord>(file, kGrantAuthorizeLimit).grant;
}

BridgeGrant AgentAccessController::authorize(std::string_view clientIDText, const fs::path& credentialURL) const {
  try {
    std::string clientID = checkClientID(clientIDText);
    fs::path grantFile = containedFileURL(grantPath(clientID), stateRoot_, true);
    auto record = readBoundedJSON<BridgeGrantRecord>(grantFile, kGrantAuthorizeLimit);
    fs::path expected = containedFileURL(credentialPath(clientID), stateRoot_, true);
    // The given path may reach the state folder through links; it must name the checked file,
    // which is the one read.
    fs::path given = files::standardize(credentialURL);
    fs::path givenReal = fs::weakly_canonical(given.parent_path()) / given.filename();
    if (files::standardize(expected) != files::standardize(givenReal)) throw BridgeError(BridgeError::Case::notAuthorized);
    struct stat st{};
    if (::lstat(expected.c_str(), &st) != 0 || (st.st_mode & 0077) != 0)
      throw BridgeError(BridgeError::Case::notAuthorized);
    auto credential = readBoundedJSON<BridgeCredential>(expected, kCredentialLimit);
    if (credential.clientID != clientID || record.grant.clientID != clientID)
      throw BridgeError(BridgeError::Case::notAuthorized);
    // Constant-time comparison keeps the digest check from leaking how many digits matched.
    if (!constantTimeEquals(sha256Hex(credential.token), record.tokenDigest))
      throw BridgeError(BridgeError::Case::notAuthorized);
    return record.grant;
  } catch (...) {
    throw BridgeError(BridgeError::Case::notAuthorized);
  }
}

}  // namespace sonvella
