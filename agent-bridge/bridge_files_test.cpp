#include "agent-bridge/bridge_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent-bridge/bridge_error.h"
#include "foundation/files.h"
#include "foundation/uuid.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace {

class BridgeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bridge-files-" + makeUUID());
    root_ = dir_ / "root";
    fs::create_directories(root_ / "grants");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static bool isUnsafe(const std::function<void()>& f) {
    try {
      f();
    } catch (const BridgeError& e) {
      return e.errorCase() == BridgeError::Case::unsafePath;
    }
    return false;
  }

  fs::path dir_, root_;
};

TEST_F(BridgeFilesTest, ContainedFileURLRefusesEscapes) {
  for (const char* bad : {"", "/etc/passwd", "a\\b", "a//b", "a/./b", "../x", "a/", "grants/../../x", "."})
    EXPECT_TRUE(isUnsafe([&] { containedFileURL(bad, root_, false); })) << bad;
  EXPECT_EQ(containedFileURL("grants/codex.json", root_, false), fs::canonical(root_) / "grants/codex.json");
  EXPECT_TRUE(isUnsafe([&] { containedFileURL("grants/missing.json", root_, true); }));
}

TEST_F(BridgeFilesTest, ContainedFileURLResolvesTheRootButNoLinkBelowIt) {
  fs::create_symlink(root_, dir_ / "root-link");
  std::ofstream(root_ / "grants" / "a.json") << "{}";
  EXPECT_EQ(containedFileURL("grants/a.json", dir_ / "root-link", true), fs::canonical(root_) / "grants/a.json");

  fs::create_symlink(root_ / "grants" / "a.json", root_ / "grants" / "inside.json");
  fs::create_symlink("/etc/passwd", root_ / "grants" / "outside.json");
  fs::create_symlink(root_ / "grants", root_ / "linked-folder");
  for (const char* linked : {"grants/inside.json", "grants/outside.json", "linked-folder/a.json"}) {
    EXPECT_TRUE(isUnsafe([&] { containedFileURL(linked, root_, false); })) << linked;
    EXPECT_TRUE(isUnsafe([&] { containedFileURL(linked, root_, true); })) << linked;
  }
}

TEST_F(BridgeFilesTest, ReadBoundedJSONChecksKindAndSize) {
  auto file = root_ / "credential.json";
  std::string body = R"({"clientID":"codex","token":")" + std::string(16384 - 31, 'x') + "\"}";
  ASSERT_EQ(body.size(), 16384u);
  std::ofstream(file) << body;
  EXPECT_NO_THROW(readBoundedJSONValue(file, 16384));
  std::ofstream(file) << body << " ";
  EXPECT_TRUE(isUnsafe([&] { readBoundedJSONValue(file, 16384); }));
  fs::create_symlink(file, root_ / "link.json");
  EXPECT_TRUE(isUnsafe([&] { readBoundedJSONValue(root_ / "link.json", 1 << 20); }));
  EXPECT_TRUE(isUnsafe([&] { readBoundedJSONValue(root_ / "grants", 1 << 20); }));
  std::ofstream(root_ / "broken.json") << "{";
  EXPECT_THROW(readBoundedJSONValue(root_ / "broken.json", 100), JsonDecodingError);
}

TEST_F(BridgeFilesTest, PrivateWriteTightensFolderAndFile) {
  fs::create_directories(root_ / "open");
  fs::permissions(root_ / "open", fs::perms(0755));
  writePrivateFileAtomically("{}", root_ / "open" / "state.json");
  writePrivateFileAtomically("{\"v\":2}", root_ / "open" / "state.json");
  writePrivateFileAtomically("x", root_ / "new" / "deeper" / "state.json");
  struct stat st{};
  ASSERT_EQ(::stat((root_ / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "open" / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(files::readFile(root_ / "open" / "state.json"), "{\"v\":2}");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "open"), fs::directory_iterator()), 1);

  fs::create_symlink(root_ / "open", root_ / "open-link");
  EXPECT_TRUE(isUnsafe([&] { writePrivateFileAtomically("x", root_ / "open-link" / "s.json"); }));
  std::ofstream(root_ / "plain") << "x";
  EXPECT_TRUE(isUnsafe([&] { writePrivateFileAtomically("x", root_ / "plain" / "s.json"); }));
}

TEST(BridgeErrorMessages, CodesAndTexts) {
  EXPECT_STREQ(BridgeError::invalidArgument("client").what(), "参数不正确：client");
  EXPECT_STREQ(BridgeError::invalidArgument("client").code(), "invalid_argument");
  EXPECT_STREQ(BridgeError::unsupported("模型正在准备，请稍后查看进度。").what(), "模型正在准备，请稍后查看进度。");
  EXPECT_STREQ(BridgeError(BridgeError::Case::missingRecording).code(), "recording_not_found");
  EXPECT_STREQ(BridgeError(BridgeError::Case::invalidAudio).code(), "audio_integrity_failed");
  EXPECT_STREQ(BridgeError(BridgeError::Case::canceled).what(), "任务已取消，原录音保持不变。");
}

}  // namespace
}  // namespace sonvella
