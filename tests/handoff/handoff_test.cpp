// Recording export and handoff folders over real libraries built with spoken AAC segments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/handoff.h"
#include "agent-bridge/service.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/uuid.h"
#include "tests/library-builder/library_builder.h"
#include "tests/support/run_process.h"

namespace sonvella {
namespace fs = std::filesystem;
using testing::LibraryBuilder;
using testing::RecordingSpec;
namespace {

// Exercises recording export and folder handoff against a library, state folder and skill folder
// built fresh under a unique temporary directory. The tests add recordings, ask a BridgeService
// for an export, then read the results back from disk or from the returned value. Failures are
// compared as code plus message, and the listing of the temporary directory shows whether a failed
// handoff left anything beside its destination. SetUp must run before the other helpers, since it
// assigns the paths they use and grants the access state for agent-1.
class HandoffTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("handoff-" + makeUUID());
    library_ = dir_ / "My 'Audio' Library";
    assets_ = dir_ / "assets";
    skill_ = assets_ / "skills/daily-audio-brief";
    put("SKILL.md", "# 每日简报\n");
    put("assets/brief.html", "<!doctype html>\n");
    put("references/contract.md", "contract\n");
    put(".hidden", "h");
    // An empty folder adds nothing to the exported file map, but a handoff must still recreate it.
    fs::create_directories(skill_ / "adapters/empty");
    builder_.emplace(library_);
    AgentAccessController(dir_ / "state").grant("agent-1", true, {});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Parent folders are created first because ofstream does not make them. The temporary stream
  // closes at the end of its statement, so the bytes can be read as soon as this returns.
  void put(const std::string& relative, const std::string& bytes) {
    fs::create_directories((skill_ / relative).parent_path());
    std::ofstream(skill_ / relative, std::ios::binary) << bytes;
  }

  // Passing false leaves executableURL unset, which drops rendererExecutable from the export and
  // the command from the readme.
  BridgeService service(bool withExecutable = true) const {
    BridgeConfiguration configuration{library_, dir_ / "state", assets_, std::nullopt};
    if (withExecutable) configuration.executableURL = SONVELLA_AGENT;
    return BridgeService(configuration, "agent-1", dir_ / "state/credentials/agent-1.json");
  }

  std::string add(RecordingSpec spec = {}) { return builder_->add(spec); }

  // Entries beside the destination: the destination itself (when written) and any leftovers.
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    // Directory iteration order is unspecified, so names are sorted before being compared with
    // fixed lists; capitals come before lower case.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Returns nullopt when nothing is thrown. Exceptions other than BridgeError pass through and
  // fail the test.
  static std::optional<std::string> failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const BridgeError& e) {
      return std::string(e.code()) + " " + e.what();
    }
    return std::nullopt;
  }

  // Uses lstat so a link would report its own mode. The mask drops the file type bits, and a
  // missing path yields 0, which matches none of the expected modes.
  static mode_t modeOf(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path dir_, library_, assets_, skill_;
  // Optional because the library path is known only in SetUp; emplace also replaces the builder
  // when SetUp runs again.
  std::optional<LibraryBuilder> builder_;
};

TEST_F(HandoffTest, ExportCarriesRecordingSkillAndRenderer) {
  std::string id = add();
  // The id is given in upper case, yet the result must equal a lookup by the id as the builder
  // returned it.
  auto exported = service().exportRecording(toUpperASCII(id), "2026-03-01");
  EXPECT_EQ(exported.recording, service().get(id, "2026-03-01"));
  EXPECT_EQ(exported.skillPackage.files.size(), 4u);
  EXPECT_EQ(exported.skillPackage.files.at(".hidden"), "h");
  EXPECT_EQ(exported.rendererExecutable, std::string(SONVELLA_AGENT));
  EXPECT_EQ(BridgeRecordingExport::fromJson(exported.toJson()), exported);
  EXPECT_FALSE(service(false).exportRecording(id, std::nullopt).toJson().contains("rendererExecutable"));

  // The recording's errors come first; the broken skill folder is never reached.
  put("assets/logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(failure([&] { service().exportRecording("5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10", std::nullopt); }),
            "recording_not_found 未找到录音，可能尚未同步或已经删除。");
  EXPECT_EQ(failure([&] { service().exportRecording(id, std::nullopt); }),
            "invalid_argument 参数不正确：技能包包含不可直接传递的二进制文件");
}

TEST_F(HandoffTest, WritesCompleteFolderWithQuotedCommand) {
  RecordingSpec unmapped;
  unmapped.recordedAt = "2026-02-28T03:00:00.000Z";
  // This recording dates from 28 February but has no spans, and it is still expected in the 1
  // March handoff. The one from 20 February is left out, so the manifest holds two of three
  // recordings.
  unmapped.noSpans = true;
  std::string mappedID = add();
  std::string unmappedID = add(unmapped);
  RecordingSpec otherDay;
  otherDay.recordedAt = "2026-02-20T03:00:00.000Z";
  add(otherDay);

  fs::path destination = dir_ / "handoff";
  service().exportHandoff(destination, "2026-03-01");
  EXPECT_EQ(siblings(), (std::vector<std::string>{"My 'Audio' Library", "assets", "handoff", "state"}));

  auto manifest = BridgeHandoffManifest::fromJson(parseJson(files::readFile(destination / "recordings.json")));
  ASSERT_EQ(manifest.recordings.size(), 2u);
  EXPECT_EQ(manifest.recordings[0], service().get(mappedID, "2026-03-01"));
  EXPECT_EQ(manifest.recordings[1].recording.id, unmappedID);
  EXPECT_FALSE(manifest.complete) << "an unmapped recording cannot make a complete day";
  EXPECT_EQ(manifest.requestedDay, "2026-03-01");
  EXPECT_EQ(manifest.instruction.find("请使用 daily-audio-brief Skill，为2026-03-01 的录音生成每日简报。"), 0u);
  // A UTC timestamp with milliseconds, such as 2026-03-01T00:00:00.000Z, is 24 characters long.
  EXPECT_EQ(manifest.createdAt.size(), 24u);

  for (const char* file : {"skills/daily-audio-brief/SKILL.md", "skills/daily-audio-brief/.hidden",
                           "skills/daily-audio-brief/assets/brief.html", "recordings.json", "README.md"})
    EXPECT_EQ(modeOf(destination / file), 0600u) << file;
  // The empty name stands for the destination folder itself.
  for (const char* folder : {"", "skills", "skills/daily-audio-brief/adapters/empty"})
    EXPECT_EQ(modeOf(destination / folder), 0700u) << folder;
  EXPECT_EQ(files::readFile(destination / "skills/daily-audio-brief/SKILL.md"), "# 每日简报\n");

  // The readme's command runs as written in a POSIX shell despite the quote in the path.
  std::string readme = files::readFile(destination / "README.md");
  EXPECT_EQ(readme.find("# 每日录音简报交接\n\n" + manifest.instruction + "\n\n先读 skills/daily-audio-brief/SKILL.md"), 0u);
  // The opening fence with its newline is 6 characters, so start lands on the first character of
  // the command.
  size_t start = readme.find("```sh\n") + 6;
  std::string command = readme.substr(start, readme.find("\n```", start) - start);
  EXPECT_NE(command.find("'\\''Audio'\\''"), std::string::npos);
  auto run = testing::runProcess({"/bin/sh", "-c", command});
  ASSERT_EQ(run.status, 0) << run.err;
  // The command lists the whole library, hence 3 recordings where the day's manifest has 2.
  EXPECT_EQ(parseJson(run.out).at("recordings").size(), 3u);

  // Again to the same destination: refused, the first folder untouched.
  EXPECT_EQ(failure([&] { service().exportHandoff(destination, std::nullopt); }),
            "invalid_argument 参数不正确：交接文件夹已存在，请选择新名称");
  EXPECT_EQ(files::readFile(destination / "README.md"), readme);
}

TEST_F(HandoffTest, ReadmeWithoutExecutableEndsAfterTheReadingOrder) {
  std::string id = add();
  service(false).exportHandoff(dir_ / "out", std::nullopt);
  std::string readme = files::readFile(dir_ / "out/README.md");
  std::string tail = "网页或云端 Agent 不能直接读取。\n";
  EXPECT_EQ(readme.substr(readme.size() - tail.size()), tail);
  // With no day requested, the instruction names the recording ids instead.
  EXPECT_NE(readme.find("以下录音：" + id + "生成每日简报。"), std::string::npos);
  auto manifest = BridgeHandoffManifest::fromJson(parseJson(files::readFile(dir_ / "out/recordings.json")));
  EXPECT_TRUE(manifest.complete);
  EXPECT_FALSE(manifest.requestedDay);
}

TEST_F(HandoffTest, CollectsEveryPage) {
  RecordingSpec spec;
  spec.segments = {&testing::shortFixture(0)};
  spec.linkAudio = true;
  for (int i = 0; i < 150; ++i) {
    // Gives each recording its own minute: i = 75 becomes 01:15 and i = 149 becomes 02:29. The
    // fixed width makes string order the same as time order, which the newest-first check below
    // relies on.
    spec.recordedAt = "2026-03-01T0" + std::to_string(i / 60 % 10) + ":" + (i % 60 < 10 ? "0" : "") +
                      std::to_string(i % 60) + ":00.000Z";
    add(spec);
  }
  service().exportHandoff(dir_ / "all", std::nullopt);
  auto manifest = BridgeHandoffManifest::fromJson(parseJson(files::readFile(dir_ / "all/recordings.json")));
  ASSERT_EQ(manifest.recordings.size(), 150u);
  EXPECT_GT(manifest.recordings.front().recording.recordedAt, manifest.recordings.back().recording.recordedAt);
}

TEST_F(HandoffTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    // Takes the fixture as a parameter so the table can be built once and applied to each rebuilt
    // fixture.
    std::function<void(HandoffTest&)> arrange;
    std::string error;
    bool withAssets = true;
  };
  const std::string unsafe = "unsafe_path 文件路径不安全，已停止读取。";
  const std::vector<Case> cases = {
      {"no recordings", [](HandoffTest&) {}, "recording_not_found 未找到录音，可能尚未同步或已经删除。"},
      {"corrupt segment",
       [](HandoffTest& t) {
         std::string id = t.add();
         // A second, intact recording shows that one damaged segment fails the whole handoff.
         t.add();
         fs::path segment = t.builder_->segmentFile(id, 1);
         std::string bytes = files::readFile(segment);
         // Flipping one bit keeps the length the same, so a size comparison alone would not notice
         // the damage.
         bytes[bytes.size() / 2] ^= 0x01;
         // Removing the file first makes the write create a new one, leaving any other hard link
         // to the old content unchanged.
         fs::remove(segment);
         std::ofstream(segment, std::ios::binary) << bytes;
       },
       "audio_integrity_failed 录音校验失败，请在电脑配套应用中重新同步。"},
      {"required skill file missing",
       [](HandoffTest& t) {
         t.add();
         fs::remove(t.skill_ / "references/contract.md");
       },
       unsafe},
      {"link inside the skill folder",
       [](HandoffTest& t) {
         t.add();
         fs::create_symlink("SKILL.md", t.skill_ / "adapters/link.md");
       },
       unsafe},
      {"no assets folder", [](HandoffTest& t) { t.add(); }, "invalid_argument 参数不正确：缺少完整 Skill 文件夹",
       false},
  };
  for (const auto& c : cases) {
    // The framework has already run SetUp once, so each case discards that state and starts in a
    // new directory; the last one is removed by the framework's own TearDown.
    TearDown();
    SetUp();
    c.arrange(*this);
    BridgeService s = service();
    if (!c.withAssets) {
      BridgeConfiguration configuration = s.configuration();
      configuration.assetsRoot.reset();
      s = BridgeService(configuration, "agent-1", dir_ / "state/credentials/agent-1.json");
    }
    EXPECT_EQ(failure([&] { s.exportHandoff(dir_ / "handoff", std::nullopt); }), c.error) << c.name;
    // Neither the destination nor a partly written folder may remain.
    EXPECT_EQ(siblings(), (std::vector<std::string>{"My 'Audio' Library", "assets", "state"})) << c.name;
  }
}

TEST(ShellCommandLineTest, QuotesEveryWord) {
  // Single quotes keep $HOME literal, an empty word survives as a pair of quotes, and an inner
  // quote closes the string, adds an escaped quote and reopens it.
  EXPECT_EQ(shellCommandLine({"/a b/x", "it's", "", "$HOME"}), "'/a b/x' 'it'\\''s' '' '$HOME'");
}

}  // namespace
}  // namespace sonvella
