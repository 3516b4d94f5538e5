/*
 * Checks the loading of the skill folder against real files in a temporary directory. The fixture
 * builds the smallest package that loads, and each test then adds, removes or replaces files and
 * compares either the loaded package or the exact error. Messages are compared in full, so
 * rewording one in the loader means changing it here as well.
 */
#include "agent-bridge/skill_package.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent-bridge/bridge_error.h"
#include "foundation/uuid.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace {

class SkillPackageTest : public ::testing::Test {
 public:
  // Just the three required files are written, so a test that removes one of them gets an
  // incomplete package. The UUID in the folder name keeps tests running side by side apart.
  void SetUp() override {
    assets_ = fs::temp_directory_path() / ("skill-" + makeUUID());
    skill_ = assets_ / "skills/daily-audio-brief";
    put("SKILL.md", "# 每日简报\n");
    put("assets/brief.html", "<!doctype html><title>简报</title>\n");
    put("references/contract.md", "contract\n");
  }
  void TearDown() override { fs::remove_all(assets_); }

  void put(const std::string& relative, const std::string& bytes) {
    fs::create_directories((skill_ / relative).parent_path());
    // The stream is a temporary and closes at the end of the statement, so the bytes are on file
    // before the loader runs. An existing file is replaced; binary mode keeps the bytes as given.
    std::ofstream(skill_ / relative, std::ios::binary) << bytes;
  }

  // The error's case and full message, or nothing when the package loads.
  std::optional<std::pair<BridgeError::Case, std::string>> failure() {
    // Only a BridgeError is turned into a value; another exception escapes and fails the test.
    try {
      loadSkillPackage(assets_);
    } catch (const BridgeError& e) {
      return std::make_pair(e.errorCase(), std::string(e.what()));
    }
    return std::nullopt;
  }

  // These are public, like the helpers, because the lambdas in RefusedContent reach them through a
  // reference to the fixture.
  fs::path assets_, skill_;
};

TEST_F(SkillPackageTest, ReadsEveryFileIncludingHiddenOnesAndSkipsFolders) {
  put(".hidden/notes.txt", "隐藏文件\n");
  put("adapters/codex.md", "codex\n");
  // Empty folders leave no trace in the package, so they are missing from the expected map.
  fs::create_directories(skill_ / "empty/deeper");
  auto package = loadSkillPackage(assets_);
  EXPECT_EQ(package.name, "daily-audio-brief");
  EXPECT_EQ(package.version, "1.0.0");
  std::map<std::string, std::string> expected = {
      {".hidden/notes.txt", "隐藏文件\n"},
      {"SKILL.md", "# 每日简报\n"},
      {"adapters/codex.md", "codex\n"},
      {"assets/brief.html", "<!doctype html><title>简报</title>\n"},
      {"references/contract.md", "contract\n"},
  };
  EXPECT_EQ(package.files, expected);
  // The round trip through JSON has to keep hidden paths and non-ASCII text intact.
  EXPECT_EQ(BridgeSkillPackage::fromJson(package.toJson()), package);
}

TEST_F(SkillPackageTest, SizeLimits) {
  put("assets/big.txt", std::string(kSkillFileLimit, 'a'));
  EXPECT_FALSE(failure()) << "exactly 1 MiB is accepted";
  put("assets/big.txt", std::string(kSkillFileLimit + 1, 'a'));
  EXPECT_EQ(failure(), std::make_pair(BridgeError::Case::invalidArgument, std::string("参数不正确：技能包过大")));
  // The oversized file goes first, so that what follows tests the total alone. Two files of 800000
  // bytes make 1600000, under the limit of 2097152; the third brings 2400000, over it, though each
  // file is below 1048576.
  fs::remove(skill_ / "assets/big.txt");
  put("a/1.txt", std::string(800000, 'a'));
  put("a/2.txt", std::string(800000, 'a'));
  EXPECT_FALSE(failure());
  put("a/3.txt", std::string(800000, 'a'));
  EXPECT_EQ(failure(), std::make_pair(BridgeError::Case::invalidArgument, std::string("参数不正确：技能包过大")));
}

TEST_F(SkillPackageTest, RefusedContent) {
  const std::string binary = "参数不正确：技能包包含不可直接传递的二进制文件";
  struct Case {
    const char* name;
    std::function<void(SkillPackageTest&)> arrange;
    BridgeError::Case error;
    std::string message;
  };
  // The image bytes need the explicit length of 10, since a plain literal would end at the first
  // NUL. The two link cases differ in their target: one is a file, the other a folder the walk
  // must not enter.
  const std::vector<Case> cases = {
      {"png image", [](SkillPackageTest& t) { t.put("assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)); },
       BridgeError::Case::invalidArgument, binary},
      {"hidden file not UTF-8", [](SkillPackageTest& t) { t.put(".DS_Store", "\xff\xfe\x00"); },
       BridgeError::Case::invalidArgument, binary},
      {"symbolic link to a file inside",
       [](SkillPackageTest& t) { fs::create_symlink("SKILL.md", t.skill_ / "LINK.md"); },
       BridgeError::Case::unsafePath, "文件路径不安全，已停止读取。"},
      {"symbolic link to a folder",
       [](SkillPackageTest& t) { fs::create_directory_symlink(t.skill_ / "assets", t.skill_ / "more"); },
       BridgeError::Case::unsafePath, "文件路径不安全，已停止读取。"},
      {"required file missing", [](SkillPackageTest& t) { fs::remove(t.skill_ / "references/contract.md"); },
       BridgeError::Case::invalidArgument, "参数不正确：技能包不完整"},
      {"skill folder missing", [](SkillPackageTest& t) { fs::remove_all(t.assets_ / "skills"); },
       BridgeError::Case::unsafePath, "文件路径不安全，已停止读取。"},
      {"skill folder is a link",
       [](SkillPackageTest& t) {
         // The real folder is moved aside complete and linked back under its old name, so the link
         // is the only thing left to refuse.
         fs::rename(t.skill_, t.assets_ / "real");
         fs::create_directory_symlink(t.assets_ / "real", t.skill_);
       },
       BridgeError::Case::unsafePath, "文件路径不安全，已停止读取。"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh folder, or the leftovers of the previous one could cause the
    // error. Tearing down first removes the folder SetUp made for the test itself, whose path the
    // next SetUp overwrites.
    TearDown();
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(failure(), std::make_pair(c.error, c.message)) << c.name;
  }
}

TEST_F(SkillPackageTest, NoAssetsFolder) {
  try {
    loadSkillPackage(std::nullopt);
    // Reached only if the call returns without throwing, which would otherwise let the test pass
    // unnoticed.
    FAIL();
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "参数不正确：缺少完整 Skill 文件夹");
  }
}

}  // namespace
}  // namespace sonvella
