// The command-line contract of SonvellaAgent: argument rules, exit codes, stderr messages and the
// form of JSON output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/json_decode.h"
#include "foundation/uuid.h"
#include "tests/support/run_process.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace {

using sonvella::testing::ProcessResult;

// Tests run the built tool as a child process and compare its exit status, stdout and stderr with
// exact texts. Most go through agent(); those that depend on the working directory or on PATH
// build a script for shell(), with quote() protecting the paths in it. Runs share nothing but
// files under the fixture's temporary folder, so a grant has to come before a configure, list or
// export that relies on it. It writes the credential file below the state folder, which the later
// commands are then given by path.
ProcessResult agent(std::vector<std::string> args) {
  args.insert(args.begin(), SONVELLA_AGENT);
  return sonvella::testing::runProcess(args);
}

class CommandLineTest : public ::testing::Test {
 protected:
  // Only the library folder is made. The state folder stays absent, so finding it later shows that
  // a command wrote it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cli-" + makeUUID());
    fs::create_directories(dir_ / "library");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // The four options the reading commands ask for, with the credential at the place where grant
  // puts it for client codex. The file need not exist for tests that fail earlier, on the
  // arguments.
  std::vector<std::string> serviceOptions() const {
    return {"--library", path("library"), "--state", path("state"), "--client", "codex", "--credential",
            path("state/credentials/codex.json")};
  }
  fs::path dir_;
};

TEST_F(CommandLineTest, HelpPrintsUsage) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"help"}}) {
    auto r = agent(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind with start position 0 can match only at index 0, so this is a prefix check.
    EXPECT_EQ(r.out.rfind("SonvellaAgent — native local audio tools\nserve | list | get", 0), 0u);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 13);
    // The expected last line is exactly 40 characters including its newline, so this also pins
    // where the help ends.
    EXPECT_EQ(r.out.substr(r.out.size() - 40), "render-brief --input JSON --output HTML\n");
  }
}

TEST_F(CommandLineTest, ArgumentErrorsNameTheOffendingOption) {
  auto service = serviceOptions();
  // Takes the command words by value and appends the shared options, leaving the service vector
  // unchanged for the next row.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The detail is the whole text after the fixed error prefix: an option name, a stray word or a
  // short message.
  struct Row {
    std::vector<std::string> args;
    std::string detail;
  };
  // The rows also fix the order of the checks. A bare frobnicate is told about --library, and only
  // with the four service options present is it called an unknown command. A repeated option is an
  // error even when both values agree, as in the two equal --date values, and an unknown scope
  // counts as no choice at all, so --recordings is named.
  const Row rows[] = {
      {{"help", "extra"}, "extra"},
      {{"help", "--x"}, "--x"},
      {{"list", "library", "x"}, "library"},
      {{"list", "--date", "2026-01-01", "--date", "2026-01-02"}, "--date"},
      {{"catalog", "--date", "a", "--date", "a"}, "--date"},
      {{"list"}, "--library"},
      {{"frobnicate"}, "--library"},
      {with({"frobnicate"}, service), "unknown command"},
      {{"list", "--library", "", "--state", "s", "--client", "c", "--credential", "x"}, "--library"},
      {{"get", "--library", "l", "--state", "s", "--client", "c"}, "--credential"},
      {{"list", "--library", "l", "--state", "s"}, "--client"},
      {{"grant", "--state", path("state"), "--client", "codex"}, "--recordings"},
      {{"grant", "--scope", "everything", "--state", path("state"), "--client", "codex"}, "--recordings"},
      {{"grant", "--scope", "library", "--client", "codex"}, "--state"},
      {{"grant", "--scope", "library", "--state", path("state"), "--client", "bad id"}, "client"},
      {{"grant", "--recordings", "x,y", "--state", path("state"), "--client", "codex"}, "recording or job ID"},
      {{"grant", "--recordings", ",,", "--state", path("state"), "--client", "codex"}, "请选择至少一条录音"},
      {{"revoke", "--state", path("state")}, "--client"},
      {{"configure", "--library", "l", "--state", "s"}, "--client"},
      // Paths JSON cannot carry exactly are refused before anything is written.
      {{"grant", "--scope", "library", "--state", path("st\xff"), "--client", "codex"}, "--state"},
      {{"list", "--library", path("lib\xfe"), "--state", "s", "--client", "c", "--credential", "x"}, "--library"},
      {with({"get", "--id", "5B0C2A5E-2F0B-4C53-9A55-0D6F3C2B7A10", "--credential", "c\xc3"},
            {"--library", "l", "--state", "s", "--client", "c"}),
       "--credential"},
  };
  for (const auto& row : rows) {
    auto r = agent(row.args);
    std::string joined;
    // The joined arguments serve only to identify the failing row in the test output.
    for (const auto& a : row.args) joined += a + " ";
    EXPECT_EQ(r.status, 1) << joined;
    EXPECT_EQ(r.out, "") << joined;
    EXPECT_EQ(r.err, "参数不正确：" + row.detail + "\n") << joined;
  }
  // Several rows name this folder in an otherwise plausible grant. As the rows share one fixture
  // folder, a single check after the loop covers them together.
  EXPECT_FALSE(fs::exists(dir_ / "state"));
  EXPECT_FALSE(fs::exists(path("st\xff")));
}

ProcessResult shell(const std::string& script) { return sonvella::testing::runProcess({"/bin/sh", "-c", script}); }

// Wraps text in single quotes for the shell. An inner quote closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Started by its bare name through PATH, the tool still names itself and finds its resources by
// its real location.
TEST_F(CommandLineTest, StartedThroughPathTheToolKnowsWhereItIs) {
  std::string real = fs::canonical(SONVELLA_AGENT).string();
  std::string bin = fs::path(SONVELLA_AGENT).parent_path().string();
  // The grant is needed first because configure refuses a client that has none. It uses the
  // absolute path, while the later commands say just "state" from inside the same folder.
  ASSERT_EQ(agent({"grant", "--scope", "library", "--state", path("state"), "--client", "codex"}).status, 0);
  // The script leaves the tool's folder and starts it by name only, so neither the command name
  // nor the working directory tells it where it lives.
  std::string prefix = "cd " + quote(dir_.string()) + " && PATH=" + quote(bin) + ":\"$PATH\" exec SonvellaAgent ";
  auto configured = shell(prefix + "configure --library library --state state --client codex --agent codex");
  ASSERT_EQ(configured.status, 0) << configured.err;
  EXPECT_NE(configured.out.find("command = \"" + real + "\""), std::string::npos) << configured.out;

  auto handoff = shell(prefix + "export-handoff --output out --library library --state state --client codex " +
                       "--credential " + quote(path("state/credentials/codex.json")));
  // The library is empty, but the skill folder was found: the failure is the missing recording.
  EXPECT_EQ(handoff.err, "未找到录音，可能尚未同步或已经删除。\n");
}

// A relative state folder and one reached through a link both give a grant whose stored
// credential path works from anywhere, with the folder named either way.
TEST_F(CommandLineTest, CredentialPathIsAbsoluteAndAgreesWithAuthorization) {
  // The elsewhere folder is the working directory for the list runs below, so a credential path
  // stored relative to the folder of the grant would not resolve there.
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  fs::create_directories(dir_ / "elsewhere");
  struct Case {
    std::string state;        // as given to grant, from dir_
    std::string realState;    // where the credential really is
  };
  // The second case grants through the link, yet the expected path goes through the real folder:
  // linked/st must come back as real/st.
  const Case cases[] = {{"relst", (dir_ / "relst").string()}, {"linked/st", (dir_ / "real/st").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto granted = shell("cd " + quote(dir_.string()) + " && exec " + quote(SONVELLA_AGENT) +
                         " grant --scope library --client codex --state " + quote(c.state));
    ASSERT_EQ(granted.status, 0) << granted.err;
    std::string credential = parseJson(granted.out)["credentialPath"];
    EXPECT_EQ(credential, c.realState + "/credentials/codex.json");
    // Two spellings of the state folder times two of the credential path give four list runs. They
    // differ only in the link case, where the state named through linked must agree with a
    // credential named through real, and the other way round.
    for (const std::string& state : {(dir_ / c.state).string(), c.realState}) {
      for (const std::string& given : {credential, state + "/credentials/codex.json"}) {
        auto listed = shell("cd " + quote(path("elsewhere")) + " && exec " + quote(SONVELLA_AGENT) +
                            " list --library " + quote(path("library")) + " --state " + quote(state) +
                            " --client codex --credential " + quote(given));
        EXPECT_EQ(listed.status, 0) << state << " " << given << ": " << listed.err;
      }
    }
  }
}

// No state folder exists here, and the answer is still the plain message about missing
// authorization, not one about a missing file.
TEST_F(CommandLineTest, ConfigureWithoutGrantIsNotAuthorized) {
  auto r = agent({"configure", "--library", path("library"), "--state", path("state"), "--client", "codex",
                  "--agent", "codex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "尚未授权读取这些录音，请在电脑配套应用中连接并选择录音。\n");
}

TEST_F(CommandLineTest, GrantPrintsAgentJsonAndRevokeRemovesAccess) {
  // The list holds an upper-case ID, an empty item and a second ID with a capital A. The empty
  // item is dropped without an error.
  auto r = agent({"grant", "--recordings", "5B0C2A5E-2F0B-4C53-9A55-0D6F3C2B7A10,,00000000-0000-4000-8000-00000000000A",
                  "--state", path("state"), "--client", "codex", "--scope", "recordings"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Pretty, sorted at every level, "/" unescaped, exactly one trailing newline.
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_NE(r.out[r.out.size() - 2], '\n');
  EXPECT_EQ(r.out.find("\\/"), std::string::npos);
  EXPECT_NE(r.out.find(path("state/credentials/codex.json")), std::string::npos);
  // Comparing positions in the raw text checks the key order, which is lost once the text is
  // parsed. One pair is at the top level and one inside scope.
  EXPECT_LT(r.out.find("\"clientID\""), r.out.find("\"createdAt\""));
  EXPECT_LT(r.out.find("\"allRecordings\""), r.out.find("\"recordingIDs\""));
  auto grant = parseJson(r.out);
  EXPECT_EQ(grant["clientID"], "codex");
  EXPECT_EQ(grant["scope"]["allRecordings"], false);
  // The IDs come back in lower case and sorted, so the one given last is now first.
  EXPECT_EQ(grant["scope"]["recordingIDs"],
            nlohmann::json({"00000000-0000-4000-8000-00000000000a", "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10"}));
  struct stat st{};
  ASSERT_EQ(::stat(path("state/credentials/codex.json").c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second client in the same state folder, used at the end to show that revoking codex leaves
  // its neighbour alone.
  auto library = agent({"grant", "--scope", "library", "--state", path("state"), "--client", "cursor"});
  ASSERT_EQ(library.status, 0) << library.err;
  EXPECT_EQ(parseJson(library.out)["scope"], nlohmann::json::parse(R"({"allRecordings":true,"recordingIDs":[]})"));

  // The second round finds nothing left to revoke and must succeed just as quietly, so a repeated
  // revoke does no harm.
  for (int i = 0; i < 2; ++i) {
    auto revoked = agent({"revoke", "--state", path("state"), "--client", "codex"});
    EXPECT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(revoked.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "state/credentials/codex.json"));
  EXPECT_FALSE(fs::exists(dir_ / "state/grants/codex.json"));
  EXPECT_TRUE(fs::exists(dir_ / "state/grants/cursor.json"));
}

}  // namespace
}  // namespace sonvella
