#pragma once
// Grants and credentials: which agent client may read which recordings.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonvella {

struct BridgeAccessScope {
  bool allRecordings = false;
  std::set<std::string> recordingIDs;  // lower case

  bool operator==(const BridgeAccessScope&) const = default;
  bool allows(const std::string& normalizedRecordingID) const {
    return allRecordings || recordingIDs.count(normalizedRecordingID) > 0;
  }
  nlohmann::json toJson() const;
  static BridgeAccessScope fromJson(const nlohmann::json& j);
};

struct BridgeGrant {
  std::string clientID;
  BridgeAccessScope scope;
  std::string createdAt;
  std::string credentialPath;

  bool operator==(const BridgeGrant&) const = default;
  nlohmann::json toJson() const;
  static BridgeGrant fromJson(const nlohmann::json& j);
};

struct BridgeGrantRecord {
  BridgeGrant grant;
  std::string tokenDigest;

  bool operator==(const BridgeGrantRecord&) const = default;
  nlohmann::json toJson() const;
  static BridgeGrantRecord fromJson(const nlohmann::json& j);
};

struct BridgeCredential {
  std::string clientID;
  std::string token;

  bool operator==(const BridgeCredential&) const = default;
  nlohmann::json toJson() const;
  static BridgeCredential fromJson(const nlohmann::json& j);
};

// 1 to 64 ASCII letters, digits, "-" or "_"; invalidArgument "client" otherwise.
std::string checkClientID(std::string_view clientID);
// Canonical UUID text of either case, returned lower-cased; invalidArgument
// "recording or job ID" otherwise.
std::string normalizeRecordingOrJobID(std::string_view id);

// Keeps one grant and one credential file per client under stateRoot; no state in memory.
class AgentAccessController {
 public:
  explicit AgentAccessController(std::filesystem::path stateRoot) : stateRoot_(std::move(stateRoot)) {}

  BridgeGrant grant(std::string_view clientID, bool allRecordings, const std::set<std::string>& recordingIDs) const;
  void revoke(std::string_view clientID) const;
  // Every readable grant, sorted by clientID; unreadable files are skipped.
  std::vector<BridgeGrant> grants() const;
  // The client's grant, reading only its own file; absent when it has none. Throws when the file
  // is there but cannot be read as a grant.
  std::optional<BridgeGrant> grantOf(std::string_view clientID) const;
  // Proves the client by its credential file; any failure is notAuthorized.
  BridgeGrant authorize(std::string_view clientID, const std::filesystem::path& credentialURL) const;

  const std::filesystem::path& stateRoot() const { return stateRoot_; }

 private:
  std::filesystem::path stateRoot_;
};

}  // namespace sonvella
