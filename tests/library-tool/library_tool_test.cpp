// The command line of sonvella-library: intake of real segment files from outside the process,
// its argument rules, messages, exit statuses and the one-writer lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "foundation/uuid.h"
#include "recording-library/library_writer_lock.h"
#include "tests/library-builder/library_builder.h"
#include "tests/support/run_process.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace {

using sonvella::testing::ProcessResult;

// Puts the program's path in front, so callers pass the command as the first argument. The
// arguments are taken by value, so the insertion leaves the caller's row intact for use in failure
// messages.
ProcessResult tool(std::vector<std::string> args) {
  args.insert(args.begin(), SONVELLA_LIBRARY_TOOL);
  return sonvella::testing::runProcess(args);
}

// Each test works in its own randomly named folder, so tests can run side by side. SetUp makes
// only "incoming"; the library folder is left to the tool or to a LibraryBuilder, which lets the
// argument tests name a library that does not exist yet.
class LibraryToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("library-tool-" + makeUUID());
    fs::create_directories(dir_ / "incoming");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string library() const { return (dir_ / "library").string(); }
  std::string writeJsonFile(const std::string& name, const nlohmann::json& value) const {
    fs::path file = dir_ / name;
    // The temporary stream closes at the end of this statement, so the JSON is on disk before the
    // path goes to another process. Reusing a name replaces the earlier file.
    std::ofstream(file) << writeJson(value);
    return file.string();
  }
  // A copy of the segment's fixture audio, as the phone would hand it over.
  std::string incomingCopy(const fs::path& source) const {
    // A new name for each copy lets one fixture be handed over several times, since copy_file
    // fails when the destination exists. The shared fixture itself is never given to the tool.
    fs::path file = dir_ / "incoming" / makeUUID();
    fs::copy_file(source, file);
    return file.string();
  }
  // The description comes from `manifest.segments[index]` while the bytes come from `audio`, and
  // nothing here ties the two together. A test can therefore send a segment's description with
  // another segment's audio to provoke a checksum failure.
  ProcessResult receive(const LocalManifest& manifest, size_t index, const fs::path& audio,
                        std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"receive-segment", "--library", library(), "--id", manifest.id, "--segment",
                                     writeJsonFile("segment.json", manifest.segments[index].toJson()), "--file",
                                     incomingCopy(audio)};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool(args);
  }
  fs::path dir_;
};

TEST_F(LibraryToolTest, HelpListsEveryCommand) {
  // Running without arguments must behave exactly like `help`: exit status 0 and nothing on the
  // error stream.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"help"}}) {
    auto r = tool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The search includes the preceding newline, so a command counts only when it starts a line of
    // the help text, not when it is merely mentioned inside a sentence.
    for (const char* command : {"accept-manifest", "receive-segment", "confirm", "verify", "list", "help"})
      EXPECT_NE(r.out.find(std::string("\n") + command), std::string::npos) << command;
    // The help must also mention 75, the exit status for a library that another writer holds.
    EXPECT_NE(r.out.find("75"), std::string::npos);
  }
}

TEST_F(LibraryToolTest, ArgumentErrorsFailWithAChineseMessage) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // The message names the option at fault, whether it is repeated, absent, empty, unknown to the
  // command or malformed. The last row is different: its arguments are fine and its file is valid
  // JSON, but the content is no manifest, so the message is about the recording's information.
  const Row rows[] = {
      {{"help", "extra"}, "参数不正确：extra"},
      {{"list", "--library", library(), "--library", library()}, "参数不正确：--library"},
      {{"list"}, "参数不正确：--library"},
      {{"list", "--library", ""}, "参数不正确：--library"},
      {{"list", "--library", library(), "--id", "x"}, "参数不正确：--id"},
      {{"confirm", "--library", library(), "--id", "not-a-uuid"}, "参数不正确：--id"},
      {{"receive-segment", "--library", library(), "--id", makeUUID()}, "参数不正确：--segment"},
      {{"frobnicate", "--library", library()}, "未知命令：frobnicate（运行 help 查看用法）"},
      {{"accept-manifest", "--library", library(), "--manifest", writeJsonFile("bad.json", {{"id", 1}})},
       "录音信息不完整，已保留现有文件"},
  };
  for (const auto& row : rows) {
    auto r = tool(row.args);
    EXPECT_EQ(r.status, 1) << row.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.message + "\n");
  }
}

TEST_F(LibraryToolTest, IntakeRepairAndListingFromTheCommandLine) {
  const auto& a = testing::shortFixture(0);
  const auto& b = testing::shortFixture(1);
  const auto& c = testing::shortFixture(2);
  testing::RecordingSpec spec;
  spec.segments = {&a, &b, &c};
  // The id is upper-case on purpose. The folder and the list use the lower-case form, commands
  // take either, and the receipt keeps the case of the manifest.
  std::string id = toUpperASCII(makeUUID());
  LocalManifest finalized = testing::LibraryBuilder::manifestFor(spec, id);
  // The first revision is cut from the final manifest, so segments 0 and 1 are described
  // identically in both. The duration has to be summed again, because the total of three segments
  // would not fit a list of two.
  LocalManifest early = finalized;
  early.finalized = false;
  early.revision = 1;
  early.segments.resize(2);
  early.durationSeconds = early.segments[0].durationSeconds + early.segments[1].durationSeconds;
  early.captureSpans = std::vector<LocalCaptureSpan>{};  // spans only ever grow by whole entries

  auto accepted = tool({"accept-manifest", "--library", library(), "--manifest", writeJsonFile("m1.json", early.toJson())});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(parseJson(accepted.out)["manifest"]["revision"], 1);
  // Pretty, sorted, "/" unescaped, one trailing newline.
  EXPECT_NE(accepted.out.find("\"timeZoneIdentifier\" : \"Asia/Shanghai\""), std::string::npos);
  EXPECT_EQ(accepted.out.back(), '\n');

  // Segment 2 arrives first, although the manifest accepted so far lists only segments 0 and 1.
  // Intake must take it anyway, because each call carries the segment's own description.
  std::vector<std::pair<size_t, const testing::FixtureAudio*>> order = {{2, &c}, {0, &a}, {1, &b}};
  for (auto [index, audio] : order) {
    auto r = receive(finalized, index, audio->file);
    ASSERT_EQ(r.status, 0) << r.err;
    auto receipt = parseJson(r.out);
    EXPECT_EQ(receipt["index"], index);
    EXPECT_EQ(receipt["sha256"], audio->sha256);
  }
  // All three files are present, but the stored manifest is still the unfinalized one. That is an
  // ordinary answer, `complete` false with status 0, not a failure.
  auto notYet = tool({"confirm", "--library", library(), "--id", id});
  ASSERT_EQ(notYet.status, 0) << notYet.err;
  EXPECT_EQ(parseJson(notYet.out), nlohmann::json({{"complete", false}}));

  ASSERT_EQ(tool({"accept-manifest", "--library", library(), "--manifest", writeJsonFile("m2.json", finalized.toJson())})
                .status,
            0);
  // Asks with the lower-case id for a recording taken in under the upper-case one.
  auto confirmed = tool({"confirm", "--library", library(), "--id", toLowerASCII(id)});
  ASSERT_EQ(confirmed.status, 0) << confirmed.err;
  auto receipt = parseJson(confirmed.out);
  EXPECT_EQ(receipt["complete"], true);
  // The receipt is bound to the finalized manifest by its digest, so it cannot be taken for a
  // confirmation of the earlier revision.
  EXPECT_EQ(receipt["receipt"]["manifestSha256"], manifestDigest(finalized));
  EXPECT_EQ(receipt["receipt"]["recordingID"], id) << "the id in the case the index holds";

  auto listed = tool({"list", "--library", library()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto recordings = parseJson(listed.out)["recordings"];
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_EQ(recordings[0]["id"], toLowerASCII(id));
  EXPECT_EQ(recordings[0]["status"], "已保存");
  EXPECT_EQ(recordings[0]["complete"], true);

  // Damage on disk turns into a repair request; the segment comes back only under its token.
  fs::path stored = dir_ / "library" / toLowerASCII(id) / segmentFilename(1);
  // One byte less is enough for `verify` to ask for segment 1 again; the other two segments must
  // not be requested.
  fs::resize_file(stored, fs::file_size(stored) - 1);
  auto verified = tool({"verify", "--library", library(), "--id", id});
  ASSERT_EQ(verified.status, 0) << verified.err;
  auto request = parseJson(verified.out);
  EXPECT_EQ(request["indices"], nlohmann::json({1}));
  // Tokens are keyed by the segment index as text, because JSON object keys are strings.
  std::string token = request["tokens"]["1"];
  // These are the right bytes, refused only because the token is absent.
  auto withoutToken = receive(finalized, 1, b.file);
  EXPECT_EQ(withoutToken.status, 1);
  EXPECT_EQ(withoutToken.err, "尚未确认手机保存，手表录音已保留\n");
  // The token alone is not enough either: the bytes of segment 0 fail the checksum of segment 1.
  // The failed attempt does not use the token up, as the next call succeeds with the same one.
  auto wrongBytes = receive(finalized, 1, a.file, {"--repair-token", token});
  EXPECT_EQ(wrongBytes.status, 1);
  EXPECT_EQ(wrongBytes.err, "录音校验失败，请重新同步\n");
  auto repaired = receive(finalized, 1, b.file, {"--repair-token", token});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(parseJson(repaired.out)["repairToken"], token);
  // After the repair the recording confirms as complete again, without sending the manifest a
  // second time.
  EXPECT_EQ(parseJson(tool({"confirm", "--library", library(), "--id", id}).out)["complete"], true);
}

TEST_F(LibraryToolTest, ASecondWriterFailsAtOnceWithStatus75WhileReadersGoOn) {
  std::string id = makeUUID();
  {
    // The test process itself holds the lock while the tool runs as a separate process; the end of
    // this block releases it.
    LibraryWriterLock first(library());
    // Neither the recording nor "m.json" exists, so status 75 instead of 1 shows that the lock is
    // tried before the arguments' targets are looked up.
    for (auto args : {std::vector<std::string>{"verify", "--library", library(), "--id", id},
                      std::vector<std::string>{"confirm", "--library", library(), "--id", id},
                      std::vector<std::string>{"accept-manifest", "--library", library(), "--manifest", "m.json"}}) {
      auto r = tool(args);
      EXPECT_EQ(r.status, 75) << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "另一个程序正在写入这个录音库，请稍后重试\n");
    }
    auto listed = tool({"list", "--library", library()});
    EXPECT_EQ(listed.status, 0) << listed.err;
  }
  auto after = tool({"confirm", "--library", library(), "--id", id});
  EXPECT_EQ(after.status, 1) << "the lock is free again; the recording just does not exist";
  // The lock file stays behind after release, so its presence does not mean that somebody is
  // writing.
  EXPECT_TRUE(fs::exists(dir_ / "library" / "writer.lock"));
}

TEST_F(LibraryToolTest, ListingChangesNothingInTheLibrary) {
  testing::LibraryBuilder builder(dir_ / "library");
  std::string good = builder.add({});
  std::string broken = builder.add({});
  // Cut-off JSON makes this index unreadable. The listing must leave the recording out and still
  // succeed for the other one.
  std::ofstream(builder.recordFile(broken)) << "{\"id\":";
  // With the tag removed, its return after the listing would show that a reader had written to the
  // library.
  fs::remove(dir_ / "library" / "CACHEDIR.TAG");
  auto listed = tool({"list", "--library", library()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto recordings = parseJson(listed.out)["recordings"];
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_EQ(recordings[0]["id"], good);
  EXPECT_FALSE(fs::exists(dir_ / "library" / "CACHEDIR.TAG"));
  EXPECT_EQ(files::listFolderNames(builder.recordFile(broken).parent_path()).size(), 4u)
      << "record.json and three segments; no quarantine copy";
}

// For ranges that parse as numbers but do not fit the recording. Text that does not parse is
// reported as a wrong `--ranges` argument instead.
constexpr const char* kBadRanges = "导出范围不正确：请给出录音时长以内、起点早于终点的秒数";
constexpr const char* kInsideLibrary = "不能导出到录音库内部，录音库的文件已保留";

TEST_F(LibraryToolTest, ExportAudioReadsWithoutTheLockUnlessItWritesIntoTheLibrary) {
  testing::LibraryBuilder builder(dir_ / "library");
  std::string id = builder.add({});
  fs::create_directories(dir_ / "out");
  std::string output = (dir_ / "out" / "whole.m4a").string();
  // Kept in a pointer so that the lock can be released halfway through the test with `reset()`.
  auto writer = std::make_unique<LibraryWriterLock>(library());  // as the desktop app holds it

  auto whole = tool({"export-audio", "--library", library(), "--id", toUpperASCII(id), "--output", output});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(parseJson(whole.out), nlohmann::json({{"output", output}, {"recordingID", id}}));
  // Progress goes to the error stream even on success, so that stream is not empty here. Only its
  // last line is fixed; the steps before it are not checked.
  EXPECT_EQ(whole.err.substr(whole.err.size() - std::string("导出进度 100%\n").size()), "导出进度 100%\n");
  EXPECT_GT(fs::file_size(output), 1000u);
  // The finished export is the only file in the folder; no working file remains beside it.
  EXPECT_EQ(files::listFolderNames(dir_ / "out"), std::vector<std::string>{"whole.m4a"});

  // The same destination is tried twice: refused with 75 while the lock is held, and accepted at
  // the end of the test once it is free.
  fs::path inside = dir_ / "library" / id / "exports" / "x.m4a";
  auto locked = tool({"export-audio", "--library", library(), "--id", id, "--output", inside.string()});
  EXPECT_EQ(locked.status, 75);
  EXPECT_FALSE(fs::exists(inside));
  // From here on the lock is free, so the rows below fail for their own reasons and with status 1.
  writer.reset();

  fs::path segment = builder.segmentFile(id, 0);
  std::string segmentBytes = files::readFile(segment);
  // The link lies outside the library but leads to a stored segment, so checking the folder of the
  // given path would not be enough to protect that segment.
  fs::create_symlink(segment, dir_ / "out" / "link.m4a");
  struct Row {
    std::vector<std::string> extra;
    std::string message;
  };
  // "1:x" and the empty range after "1:2," are malformed text. "5:1" runs backwards, "0:100000"
  // passes the end of a few seconds of speech, and "1.5:1.5" is empty. The destination rows reach
  // the library through a link, directly, and through "..".
  const Row rows[] = {
      {{"--output", output, "--ranges", "1:x"}, "参数不正确：--ranges"},
      {{"--output", output, "--ranges", "1:2,"}, "参数不正确：--ranges"},
      {{"--output", output, "--ranges", "5:1"}, kBadRanges},
      {{"--output", output, "--ranges", "0:100000"}, kBadRanges},
      {{"--output", output, "--ranges", "1.5:1.5"}, kBadRanges},
      {{"--output", (dir_ / "out" / "link.m4a").string()}, kInsideLibrary},
      {{"--output", (dir_ / "library" / id / "record.json").string()}, kInsideLibrary},
      {{"--output", (dir_ / "out" / ".." / "library" / "x.m4a").string()}, kInsideLibrary},
      {{"--output", "/dev/null"}, "导出目标已存在且不是普通文件，已保留原样"},
      {{"--output", (dir_ / "missing" / "a.m4a").string()}, "导出的目标文件夹不存在"},
  };
  // Several rows name this existing export as their destination, so a refused command must leave
  // its bytes as they were.
  std::string before = files::readFile(output);
  for (const auto& row : rows) {
    std::vector<std::string> args = {"export-audio", "--library", library(), "--id", id};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    auto r = tool(args);
    EXPECT_EQ(r.status, 1) << row.extra.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.message + "\n") << row.extra.back();
  }
  EXPECT_EQ(files::readFile(output), before);
  EXPECT_EQ(files::readFile(segment), segmentBytes);

  fs::create_directories(dir_ / "library" / id / "exports");
  auto own = tool({"export-audio", "--library", library(), "--id", id, "--output", inside.string()});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(fs::is_regular_file(inside)) << "the recording's own exports folder is the one place inside";
}

// Each failure names its real cause in Chinese; the English detail only with --verbose.
TEST_F(LibraryToolTest, FailuresNameTheirCauseInChinese) {
  testing::LibraryBuilder builder(dir_ / "library");
  std::string id = builder.add({});
  std::string released = builder.add({});
  // The recording stays in the index without its audio, so exporting it must be reported as
  // incomplete and not as unknown.
  builder.store().localCopy().releaseLocalAudio(released);
  std::string unknown = makeUUID();
  fs::create_directories(dir_ / "out");
  // The segment description is a valid one, so the `receive-segment` rows below can fail only over
  // the id or the file.
  const std::string segmentJson = writeJsonFile("segment.json", builder.store().loadRecord(id).manifest->segments[0].toJson());
  const std::string stored = builder.segmentFile(id, 0).string();
  const std::string storedBytes = files::readFile(stored);
  const std::string outside = (dir_ / "out" / "a.m4a").string();
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // The `receive-segment` rows also use an unknown id, yet the message is about the file: the
  // source is checked before the recording is looked up.
  const Row rows[] = {
      {{"export-audio", "--id", unknown, "--output", outside}, "找不到这条录音"},
      {{"confirm", "--id", unknown}, "找不到这条录音"},
      {{"verify", "--id", unknown}, "找不到这条录音"},
      {{"export-audio", "--id", released, "--output", outside}, "这条录音在本机还不完整，无法执行此操作"},
      {{"receive-segment", "--id", unknown, "--segment", segmentJson, "--file", stored},
       "这个文件已在录音库中，不能再作为接收来源"},
      {{"receive-segment", "--id", unknown, "--segment", segmentJson, "--file", (dir_ / "out").string()},
       "文件操作失败，已有文件已保留：" + (dir_ / "out").string()},
      {{"receive-segment", "--id", unknown, "--segment", segmentJson, "--file", (dir_ / "absent").string()},
       "找不到这个文件或文件夹：" + (dir_ / "absent").string()},
  };
  for (const auto& row : rows) {
    for (bool verbose : {false, true}) {
      std::vector<std::string> args = row.args;
      // The rows leave `--library` out; it is inserted right after the command, so {"confirm",
      // "--id", x} becomes {"confirm", "--library", path, "--id", x}.
      args.insert(args.begin() + 1, {"--library", library()});
      if (verbose) args.push_back("--verbose");
      auto r = tool(args);
      SCOPED_TRACE(row.message);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      if (!verbose) {
        EXPECT_EQ(r.err, row.message + "\n");
      } else {
        // The first line is the same with and without `--verbose`; the detail is only added after
        // it.
        ASSERT_EQ(r.err.substr(0, row.message.size() + 1), row.message + "\n");
        EXPECT_GT(r.err.size(), row.message.size() + 2) << "the detail follows";
      }
    }
  }
  // The stored segment was offered as a source above and must still be there unchanged, and its
  // recording must still confirm.
  EXPECT_EQ(files::readFile(stored), storedBytes);
  EXPECT_TRUE(builder.store().intake().confirmRecording(id));
}

}  // namespace
}  // namespace sonvella
