#include "agent-bridge/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/service.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace {

const std::string kRecording = "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10";

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("access-" + makeUUID());
    state_ = dir_ / "state";
    library_ = dir_ / "library";
    fs::create_directories(library_ / "deletions");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path credential(const std::string& client) const { return state_ / "credentials" / (client + ".json"); }

  static std::optional<BridgeError::Case> errorOf(const std::function<void()>& f, std::string* detail = nullptr) {
    try {
      f();
    } catch (const BridgeError& e) {
      if (detail) *detail = e.text();
      return e.errorCase();
    }
    return std::nullopt;
  }

  fs::path dir_, state_, library_;
};

TEST_F(AccessTest, ClientIDRules) {
  EXPECT_EQ(checkClientID(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(checkClientID("Claude_Code-2"), "Claude_Code-2");
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("a b"),
                          std::string("café"), std::string("a/b")}) {
    std::string detail;
    EXPECT_EQ(errorOf([&] { checkClientID(bad); }, &detail), BridgeError::Case::invalidArgument) << bad;
    EXPECT_EQ(detail, "client");
  }
}

TEST_F(AccessTest, GrantWritesPrivateFilesAndAuthorizes) {
  AgentAccessController access(state_);
  auto grant = access.grant("codex", false, {"5B0C2A5E-2F0B-4C53-9A55-0D6F3C2B7A10"});
  EXPECT_EQ(grant.scope.recordingIDs, std::set<std::string>{kRecording});
  EXPECT_EQ(grant.credentialPath, credential("codex").string());
  EXPECT_TRUE(parseTimestamp(grant.createdAt));

  auto stored = decodeValue<BridgeCredential>(parseJson(files::readFile(credential("codex"))));
  EXPECT_EQ(stored.clientID, "codex");
  EXPECT_EQ(stored.token.size(), 44u);
  EXPECT_EQ(files::readFile(state_ / "grants/codex.json").find(stored.token), std::string::npos);
  for (const fs::path& p : {state_ / "grants", state_ / "credentials"}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(access.authorize("codex", credential("codex")), grant);
  EXPECT_EQ(access.grants(), std::vector<BridgeGrant>{grant});
}

// One client's grant: absent, present, then a file that is there but not a grant, which is an
// error rather than "no grant".
TEST_F(AccessTest, GrantOfReadsOneClient) {
  AgentAccessController access(state_);
  EXPECT_EQ(access.grantOf("codex"), std::nullopt);
  auto grant = access.grant("codex", true, {});
  EXPECT_EQ(access.grantOf("codex"), grant);
  EXPECT_EQ(access.grantOf("cursor"), std::nullopt);
  files::writeFileAtomically(state_ / "grants/cursor.json", "{", 0600);
  EXPECT_THROW(access.grantOf("cursor"), std::exception);
  EXPECT_EQ(errorOf([&] { access.grantOf("bad id"); }), BridgeError::Case::invalidArgument);
}

TEST_F(AccessTest, GrantRefusesBadInput) {
  AgentAccessController access(state_);
  std::string detail;
  EXPECT_EQ(errorOf([&] { access.grant("co dex", true, {}); }, &detail), BridgeError::Case::invalidArgument);
  EXPECT_EQ(detail, "client");
  EXPECT_EQ(errorOf([&] { access.grant("codex", false, {"not-a-uuid"}); }, &detail), BridgeError::Case::invalidArgument);
  EXPECT_EQ(detail, "recording or job ID");
  EXPECT_EQ(errorOf([&] { access.grant("codex", false, {}); }, &detail), BridgeError::Case::invalidArgument);
  EXPECT_EQ(detail, "请选择至少一条录音");
  EXPECT_FALSE(fs::exists(state_ / "grants"));
}

TEST_F(AccessTest, AuthorizationFailures) {
  AgentAccessController access(state_);
  access.grant("codex", true, {});
  auto notAuthorized = [&](const fs::path& cred, const char* client = "codex") {
    return errorOf([&] { access.authorize(client, cred); }) == BridgeError::Case::notAuthorized;
  };
  EXPECT_FALSE(notAuthorized(credential("codex")));
  EXPECT_TRUE(notAuthorized(credential("codex"), "cursor"));
  EXPECT_TRUE(notAuthorized(credential("codex"), "bad id"));

  // A faithful copy elsewhere is not the credential.
  fs::copy_file(credential("codex"), dir_ / "copy.json");
  fs::permissions(dir_ / "copy.json", fs::perms(0600));
  EXPECT_TRUE(notAuthorized(dir_ / "copy.json"));

  // Group or other permission bits revoke in effect.
  for (auto mode : {0640, 0644, 0604}) {
    fs::permissions(credential("codex"), fs::perms(mode));
    EXPECT_TRUE(notAuthorized(credential("codex"))) << mode;
  }
  fs::permissions(credential("codex"), fs::perms(0600));
  EXPECT_FALSE(notAuthorized(credential("codex")));

  // Oversized credential, even if valid JSON.
  std::string original = files::readFile(credential("codex"));
  std::string padded = original;
  padded.insert(padded.size() - 1, std::string(16385 - original.size(), ' '));
  files::writeFileAtomically(credential("codex"), padded, 0600);
  EXPECT_TRUE(notAuthorized(credential("codex")));
  files::writeFileAtomically(credential("codex"), original, 0600);
  EXPECT_FALSE(notAuthorized(credential("codex")));

  // Re-granting replaces the token.
  fs::copy_file(credential("codex"), dir_ / "old.json");
  access.grant("codex", true, {});
  fs::copy_file(dir_ / "old.json", credential("codex"), fs::copy_options::overwrite_existing);
  fs::permissions(credential("codex"), fs::perms(0600));
  EXPECT_TRUE(notAuthorized(credential("codex")));
}

TEST_F(AccessTest, GrantFileLimitsDifferForAuthorizeAndListing) {
  AgentAccessController access(state_);
  access.grant("codex", true, {});
  auto grantFile = state_ / "grants/codex.json";
  std::string body = files::readFile(grantFile);
  body.insert(body.size() - 1, std::string((1 << 20) + 1 - body.size(), ' '));
  files::writeFileAtomically(grantFile, body, 0600);
  EXPECT_EQ(errorOf([&] { access.authorize("codex", credential("codex")); }), BridgeError::Case::notAuthorized);
  EXPECT_EQ(access.grants().size(), 1u);
  body.insert(body.size() - 1, std::string(8 << 20, ' '));
  files::writeFileAtomically(grantFile, body, 0600);
  EXPECT_TRUE(access.grants().empty());
}

TEST_F(AccessTest, GrantsAreSortedAndBadFilesSkipped) {
  AgentAccessController access(state_);
  access.grant("zed", true, {});
  access.grant("Codex", true, {});
  access.grant("alpha", false, {kRecording});
  std::ofstream(state_ / "grants/broken.json") << "{";
  fs::create_symlink(state_ / "grants/zed.json", state_ / "grants/link.json");
  std::vector<std::string> ids;
  for (const auto& g : access.grants()) ids.push_back(g.clientID);
  EXPECT_EQ(ids, (std::vector<std::string>{"Codex", "alpha", "zed"}));
  EXPECT_TRUE(AgentAccessController(dir_ / "nowhere").grants().empty());
}

TEST_F(AccessTest, RevokeIsIdempotent) {
  AgentAccessController access(state_);
  access.grant("codex", true, {});
  access.revoke("codex");
  EXPECT_FALSE(fs::exists(credential("codex")));
  EXPECT_FALSE(fs::exists(state_ / "grants/codex.json"));
  EXPECT_NO_THROW(access.revoke("codex"));
  EXPECT_EQ(errorOf([&] { access.revoke("../x"); }), BridgeError::Case::invalidArgument);
}

TEST_F(AccessTest, RecordingAuthorizationChecksScopeAndTombstone) {
  AgentAccessController access(state_);
  access.grant("codex", false, {kRecording});
  BridgeConfiguration config{library_, state_, std::nullopt, std::nullopt};
  BridgeService service(config, "codex", credential("codex"));
  EXPECT_NO_THROW(service.authorizeRecording());
  EXPECT_NO_THROW(service.authorizeRecording(kRecording));
  EXPECT_NO_THROW(service.authorizeRecording("5B0C2A5E-2F0B-4C53-9A55-0D6F3C2B7A10"));
  EXPECT_EQ(errorOf([&] { service.authorizeRecording("00000000-0000-4000-8000-000000000000"); }),
            BridgeError::Case::notAuthorized);
  std::string detail;
  EXPECT_EQ(errorOf([&] { service.authorizeRecording("nope"); }, &detail), BridgeError::Case::invalidArgument);
  EXPECT_EQ(detail, "recording or job ID");
  std::ofstream(library_ / "deletions" / (kRecording + ".json")) << "{}";
  EXPECT_EQ(errorOf([&] { service.authorizeRecording(kRecording); }), BridgeError::Case::missingRecording);
}

}  // namespace
}  // namespace sonvella
