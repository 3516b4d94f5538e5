// Recordings from a simulated phone through the embedded cloud into the computer's library, read
// by the agent tool: each step is a separate process, as on a user's machines.
#include <gtest/gtest.h>

#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"
#include "platform/cloud/local_cloud_database.h"
#include "recording-library/library_writer_lock.h"
#include "recording-library/phone_store.h"
#include "tests/support/run_process.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace {

using sonvella::testing::ProcessResult;

class ArchiveEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("archive-e2e-" + makeUUID());
    fs::create_directories(dir_);
    cloud_ = (dir_ / "cloud.sqlite").string();
    phone_ = (dir_ / "phone").string();
    library_ = (dir_ / "library").string();
    state_ = (dir_ / "state").string();
    run(agent({"grant", "--state", state_, "--client", "e2e", "--scope", "library"}));
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<std::string> tool(const char* name, std::vector<std::string> args) {
    args.insert(args.begin(), std::string(SONVELLA_BIN_DIR) + "/" + name);
    return args;
  }
  static std::vector<std::string> phone(std::vector<std::string> args) { return tool("sonvella-phone", args); }
  static std::vector<std::string> library(std::vector<std::string> args) { return tool("sonvella-library", args); }
  static std::vector<std::string> agent(std::vector<std::string> args) { return tool("SonvellaAgent", args); }

  nlohmann::json run(const std::vector<std::string>& args) {
    ProcessResult r = sonvella::testing::runProcess(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
    return r.out.empty() ? nlohmann::json() : parseJson(r.out);
  }
  ProcessResult fails(const std::vector<std::string>& args) {
    ProcessResult r = sonvella::testing::runProcess(args);
    EXPECT_NE(r.status, 0) << r.out;
    return r;
  }

  std::string record(double minutes, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"record", "--library", phone_, "--minutes", std::to_string(minutes),
                                     "--segment-seconds", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(phone(args))["id"].get<std::string>();
  }
  void phoneSync() { run(phone({"sync", "--library", phone_, "--cloud", cloud_})); }
  nlohmann::json receive() { return run(library({"sync", "--library", library_, "--cloud", cloud_})); }
  nlohmann::json get(const std::string& id) {
    return run(agent({"get", "--library", library_, "--state", state_, "--client", "e2e", "--credential",
                      state_ + "/credentials/e2e.json", "--id", id}));
  }
  std::map<std::string, std::string> audioBytes(const std::string& id) {
    std::map<std::string, std::string> bytes;
    fs::path folder = fs::path(library_) / id;
    for (const auto& name : files::listFolderNames(folder))
      if (name.starts_with("segment-")) bytes[name] = files::readFile(folder / name);
    return bytes;
  }

  fs::path dir_;
  std::string cloud_, phone_, library_, state_;
};

TEST_F(ArchiveEndToEndTest, ThePhonesRecordingsArriveIntactAndFollowItsChanges) {
  std::string kept = record(0.9, {"--title", "晨会"});
  std::string deleted = record(0.3);
  phoneSync();
  nlohmann::json summary = receive();
  EXPECT_EQ(summary["recordingsReceived"], 2);
  EXPECT_EQ(summary["segmentsDownloaded"], 4);

  nlohmann::json got = get(kept);
  EXPECT_EQ(got["complete"], true);
  EXPECT_EQ(got["audio"].size(), 3u);
  EXPECT_EQ(got["recording"]["title"], "晨会");
  EXPECT_EQ(receive()["segmentsDownloaded"], 0) << "nothing new, nothing downloaded";

  run(phone({"retitle", "--library", phone_, "--id", kept, "--title", "改过的标题"}));
  run(phone({"delete", "--library", phone_, "--id", deleted}));
  phoneSync();
  EXPECT_EQ(receive()["deletionsApplied"], 1);
  EXPECT_EQ(get(kept)["recording"]["title"], "改过的标题");
  EXPECT_TRUE(fs::exists(fs::path(library_) / "deletions" / (deleted + ".json")));
  EXPECT_FALSE(fs::exists(fs::path(library_) / deleted));
  fails(agent({"get", "--library", library_, "--state", state_, "--client", "e2e", "--credential",
                                    state_ + "/credentials/e2e.json", "--id", deleted}));
}

TEST_F(ArchiveEndToEndTest, ReleaseNeedsAnIntactCloudCopyAndDownloadBringsTheAudioBackBitForBit) {
  std::string id = record(0.9);
  phoneSync();
  receive();
  auto original = audioBytes(id);
  ASSERT_EQ(original.size(), 3u);

  // A cloud copy missing a segment, then one whose bytes are not the segment's: the audio stays.
  run(phone({"drop-cloud-segment", "--cloud", cloud_, "--id", id, "--index", "1"}));
  fails(library({"release", "--library", library_, "--id", id, "--cloud", cloud_}));
  EXPECT_EQ(audioBytes(id), original);

  std::string intact = record(0.5);
  phoneSync();
  receive();
  run(phone({"corrupt-cloud-segment", "--cloud", cloud_, "--id", intact, "--index", "0"}));
  ProcessResult altered = fails(library({"release", "--library", library_, "--id", intact, "--cloud", cloud_}));
  EXPECT_NE(altered.err.find("云端录音校验未通过，已有文件已保留。"), std::string::npos) << altered.err;
  EXPECT_EQ(audioBytes(intact).size(), 2u);

  // Upload the phone's audio again under a fresh recording, release, and bring it back.
  std::string released = record(0.5);
  phoneSync();
  receive();
  auto before = audioBytes(released);
  run(library({"release", "--library", library_, "--id", released, "--cloud", cloud_}));
  EXPECT_TRUE(audioBytes(released).empty());
  ProcessResult absent = fails(agent({"get", "--library", library_, "--state", state_, "--client", "e2e",
                                      "--credential", state_ + "/credentials/e2e.json", "--id", released}));
  EXPECT_NE(absent.err.find("录音尚未完整同步"), std::string::npos) << absent.err;
  receive();
  EXPECT_TRUE(audioBytes(released).empty()) << "a sync leaves a released recording alone";
  nlohmann::json downloaded = run(library({"download", "--library", library_, "--id", released, "--cloud", cloud_}));
  EXPECT_EQ(downloaded["segmentsDownloaded"], 2);
  EXPECT_EQ(audioBytes(released), before);
  EXPECT_EQ(get(released)["complete"], true);
}

TEST_F(ArchiveEndToEndTest, AnotherAccountChangesNothingAndAWriterAtATime) {
  std::string id = record(0.3);
  phoneSync();
  receive();
  std::string index = files::readFile(fs::path(library_) / id / "record.json");
  std::string state = files::readFile(fs::path(library_) / "archive-state.json");
  {
    cloud::LocalCloudDatabase cloud(cloud_);
    cloud.resetAccount();
  }
  for (auto command : {std::vector<std::string>{"sync"}, std::vector<std::string>{"download", "--id", id},
                       std::vector<std::string>{"release", "--id", id}}) {
    std::vector<std::string> args = {command[0], "--library", library_, "--cloud", cloud_};
    args.insert(args.end(), command.begin() + 1, command.end());
    ProcessResult r = fails(library(args));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("iCloud 账号已改变。已有录音已保留，请重新确认备份账号。"), std::string::npos) << r.err;
  }
  EXPECT_EQ(files::readFile(fs::path(library_) / id / "record.json"), index);
  EXPECT_EQ(files::readFile(fs::path(library_) / "archive-state.json"), state);

  // Another writer (the desktop app, a second timer run) holds the library: try again later.
  LibraryWriterLock holder{fs::path(library_)};
  EXPECT_EQ(fails(library({"sync", "--library", library_, "--cloud", cloud_})).status, 75);
}

TEST_F(ArchiveEndToEndTest, ADamagedCloudRecordingIsListedAndTheOthersArrive) {
  std::string damaged = record(0.5);
  phoneSync();
  run(phone({"corrupt-cloud-segment", "--cloud", cloud_, "--id", damaged, "--index", "1"}));
  std::string good = record(0.3);
  phoneSync();

  ProcessResult r = sonvella::testing::runProcess(library({"sync", "--library", library_, "--cloud", cloud_}));
  EXPECT_EQ(r.status, 3) << r.err;
  nlohmann::json summary = parseJson(r.out);
  ASSERT_EQ(summary["failures"].size(), 1u) << r.out;
  EXPECT_EQ(summary["failures"][0]["id"], damaged);
  EXPECT_EQ(summary["failures"][0]["reason"], "云端的第 2 段已损坏");
  EXPECT_EQ(get(good)["complete"], true);

  ProcessResult verbose =
      sonvella::testing::runProcess(library({"sync", "--library", library_, "--cloud", cloud_, "--verbose"}));
  EXPECT_EQ(verbose.status, 3);
  EXPECT_NE(verbose.err.find(damaged + ": segment 1 damaged: archive: cloud data does not match its manifest"),
            std::string::npos)
      << verbose.err;
}

TEST_F(ArchiveEndToEndTest, SyncWaitsAsTheServiceAskedAndSaysUntilWhen) {
  record(0.3);
  phoneSync();
  receive();
  std::string id = record(0.3);
  phoneSync();
  // What an earlier sync kept of a THROTTLED answer: the command asks nothing before then.
  fs::path stateFile = fs::path(library_) / "archive-state.json";
  nlohmann::json state = parseJson(files::readFile(stateFile));
  state["notBefore"] = formatTimestamp(now() + std::chrono::hours(1));
  writeDurableJSON(state, stateFile);
  ProcessResult r = fails(library({"sync", "--library", library_, "--cloud", cloud_}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("之后才会再同步"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(fs::path(library_) / id));
  state["notBefore"] = formatTimestamp(now() - std::chrono::minutes(1));
  writeDurableJSON(state, stateFile);
  EXPECT_EQ(receive()["recordingsReceived"], 1);
}

TEST_F(ArchiveEndToEndTest, AnUnknownRecordingIsNamedAsSuch) {
  record(0.3);
  phoneSync();
  receive();
  std::string unknown = makeUUID();
  for (const char* command : {"download", "release"}) {
    SCOPED_TRACE(command);
    ProcessResult r = sonvella::testing::runProcess(
        library({command, "--library", library_, "--id", unknown, "--cloud", cloud_}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "找不到这条录音：本机和 iCloud 中都没有这个 ID。\n");
    ProcessResult verbose = sonvella::testing::runProcess(
        library({command, "--library", library_, "--id", unknown, "--cloud", cloud_, "--verbose"}));
    EXPECT_NE(verbose.err.find("archive: no recording with this id"), std::string::npos) << verbose.err;
  }
}

}  // namespace
}  // namespace sonvella
