// SonvellaAgent render-brief as agents run it: a real process, real files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "foundation/files.h"

namespace sonvella {
namespace {

namespace fs = std::filesystem;

const fs::path kAgent = fs::path(SONVELLA_BIN_DIR) / "SonvellaAgent";
const fs::path kSkillSource = fs::path(SONVELLA_SOURCE_DIR) / "desktop-app/resources/skills/daily-audio-brief";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class RenderBriefCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("render-brief-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  Outcome agent(const std::vector<std::string>& arguments) {
    std::string command = "cd " + quoted(folder_.string()) + " && " + quoted(kAgent.string());
    for (const auto& a : arguments) command += " " + quoted(a);
    command += " >stdout.txt 2>stderr.txt";
    int raw = std::system(command.c_str());
    Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, files::readFile(folder_ / "stdout.txt"), files::readFile(folder_ / "stderr.txt")};
    fs::remove(folder_ / "stdout.txt");
    fs::remove(folder_ / "stderr.txt");
    return run;
  }

  // The contract's examples: the first is complete, the second partial.
  static std::string example(size_t index) {
    std::string contract = files::readFile(kSkillSource / "references/contract.md");
    std::regex fence("```json\n([^`]*)```");
    std::vector<std::string> blocks;
    for (std::sregex_iterator it(contract.begin(), contract.end(), fence), end; it != end; ++it) blocks.push_back((*it)[1]);
    return blocks.at(index);
  }

  void write(const std::string& name, const std::string& bytes) { std::ofstream(folder_ / name, std::ios::binary) << bytes; }

  fs::path folder_;
};

TEST_F(RenderBriefCommand, WritesThePageAndPrintsNothing) {
  write("brief.json", example(0));
  write("partial.json", example(1));
  Outcome run = agent({"render-brief", "--input", "brief.json", "--output", "out/daily-brief.html"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  std::string page = files::readFile(folder_ / "out/daily-brief.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_NE(page.find("所选录音已整理完整"), std::string::npos);

  run = agent({"render-brief", "--output", (folder_ / "partial.html").string(), "--input", (folder_ / "partial.json").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(files::readFile(folder_ / "partial.html").find("这是一份阶段简报"), std::string::npos);

  // Names up to the file system's 255 bytes are written; nothing else is left in the folder.
  for (size_t length : {214u, 255u}) {
    std::string name = std::string(length - 5, 'b') + ".html";
    run = agent({"render-brief", "--input", "brief.json", "--output", name});
    EXPECT_EQ(run.status, 0) << length << ": " << run.err;
    EXPECT_TRUE(fs::exists(folder_ / name)) << length;
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(folder_)) ++entries;
  EXPECT_EQ(entries, 6u);
}

TEST_F(RenderBriefCommand, ReportsFailuresOnStandardError) {
  std::string duplicate = std::regex_replace(example(0), std::regex("c41e8b92-0f3a-4d7e-b5c6-8a9b0c1d2e3f"),
                                             "7D3F2A10-5B8C-4E21-9A6F-1C2D3E4F5A60");
  write("duplicate.json", duplicate);
  write("page.html", "earlier");
  fs::create_directories(folder_ / "folder.json");
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"render-brief", "--input", "duplicate.json", "--output", "page.html"}, "简报材料无效：录音编号重复\n"},
      {{"render-brief", "--input", "duplicate.json"}, "参数不正确：--output\n"},
      {{"render-brief", "--input", "", "--output", "page.html"}, "参数不正确：--input\n"},
      {{"render-brief", "--input", "page.html", "--output", "./page.html"}, "简报材料无效：输出不能覆盖输入材料\n"},
      {{"render-brief", "--input", "folder.json", "--output", "page.html"}, "简报材料无效：输入不是有效的简报 JSON 文件\n"},
  };
  for (const auto& c : cases) {
    Outcome run = agent(c.arguments);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err, c.message);
  }
  Outcome missing = agent({"render-brief", "--input", "missing.json", "--output", "page.html"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
  write("broken.json", "{\"schemaVersion\": 1, \"sections\": [{\"kind\": \"gossip\"");
  Outcome broken = agent({"render-brief", "--input", "broken.json", "--output", "page.html"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_FALSE(broken.err.empty());
  EXPECT_EQ(files::readFile(folder_ / "page.html"), "earlier");
}

// The build lays the skill out where SonvellaAgent looks for it: Resources beside bin.
TEST(BriefSkillResources, ShippedBesideTheExecutable) {
  fs::path shipped = kAgent.parent_path().parent_path() / "Resources/skills/daily-audio-brief";
  for (const char* file : {"SKILL.md", "assets/brief.html", "references/contract.md"}) {
    ASSERT_TRUE(fs::is_regular_file(shipped / file)) << file;
    EXPECT_EQ(files::readFile(shipped / file), files::readFile(kSkillSource / file)) << file;
  }
}

}  // namespace
}  // namespace sonvella
