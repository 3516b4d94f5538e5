// The skill folder that agents receive must describe the renderer it ships with.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "brief-renderer/brief_page.h"
#include "foundation/files.h"
#include "foundation/text.h"

namespace sonvella::BriefRenderer {
namespace {

namespace fs = std::filesystem;

const fs::path kSkill = fs::path(SONVELLA_SOURCE_DIR) / "desktop-app/resources/skills/daily-audio-brief";

std::vector<std::string> jsonBlocks(const std::string& markdown) {
  std::vector<std::string> blocks;
  std::regex fence("```json\n([^`]*)```");
  for (std::sregex_iterator it(markdown.begin(), markdown.end(), fence), end; it != end; ++it) blocks.push_back((*it)[1]);
  return blocks;
}

TEST(BriefSkill, ContractExamplesRender) {
  auto blocks = jsonBlocks(files::readFile(kSkill / "references/contract.md"));
  ASSERT_EQ(blocks.size(), 2u);
  std::string complete = renderBrief(blocks[0]);
  std::string partial = renderBrief(blocks[1]);
  EXPECT_NE(complete.find("所选录音已整理完整"), std::string::npos);
  EXPECT_EQ(complete.find("partial-notice\""), std::string::npos);
  EXPECT_NE(partial.find("<aside class=\"partial-notice\""), std::string::npos);
}

// Day slices of one recording may overlap by up to a millisecond; copied as they are they are
// refused, and started at the previous range's end, as the skill tells the agent, they render.
TEST(BriefSkill, TouchingDaySlicesBecomeRangesThatStartAtThePreviousEnd) {
  auto blocks = jsonBlocks(files::readFile(kSkill / "references/contract.md"));
  ASSERT_FALSE(blocks.empty());
  auto document = nlohmann::json::parse(blocks[0]);
  auto& recording = document["recordings"][1];
  ASSERT_TRUE(recording.contains("selectedRanges"));
  const double slices[][2] = {{0, 900.0008}, {900, 1800}};  // as dayCoverage gives them
  auto ranges = [&](bool followTheSkill) {
    nlohmann::json out = nlohmann::json::array();
    double previousEnd = 0;
    for (const auto& slice : slices) {
      double start = followTheSkill && !out.empty() && slice[0] < previousEnd ? previousEnd : slice[0];
      out.push_back({{"startSeconds", start}, {"endSeconds", slice[1]}});
      previousEnd = slice[1];
    }
    return out;
  };
  recording["selectedRanges"] = ranges(false);
  recording["processedRanges"] = ranges(true);
  try {
    renderBrief(document.dump());
    ADD_FAILURE() << "overlapping ranges accepted";
  } catch (const RenderError& e) {
    EXPECT_NE(std::string(e.what()).find("日期范围重叠或越界"), std::string::npos) << e.what();
  }
  recording["selectedRanges"] = ranges(true);
  EXPECT_NE(renderBrief(document.dump()).find("所选录音已整理完整"), std::string::npos);
}

TEST(BriefSkill, ContractNamesEveryMessage) {
  std::string contract = files::readFile(kSkill / "references/contract.md");
  for (const char* message : {
           "不支持的材料版本", "日期或时区无效", "日期无效", "标题为空或过长", "品牌名称为空或过长", "强调色格式不正确",
           "引言为空或过长", "录音数量不一致", "录音清单不完整", "处理时长不一致", "尚有材料未处理，不能标为完整",
           "问题说明无效", "录音编号无效", "录音编号重复", "录音名称无效", "录音时长无效", "日期范围为空或过多",
           "日期范围重叠或越界", "阶段简报必须声明每条录音的已处理范围", "已处理范围过多", "已处理范围重叠或无效",
           "已处理范围不在所选材料内", "已处理范围与进度统计不符", "录音清单与总时长不符", "栏目重复", "栏目内容过多",
           "没有处理过的录音，不能生成内容", "条目内容为空或过长", "来源过多", "事实、承诺、想法及摘句必须有录音来源",
           "建议必须放在独立的建议栏目", "待核对说明无效", "引用了材料包之外的录音", "引用位置越界", "引用结束位置越界",
           "引用了尚未处理的录音范围", "引用不在所选日期范围内", "输出不能覆盖输入材料", "输入不是有效的简报 JSON 文件",
           "材料超过 8 MB", "简报材料无效："}) {
    EXPECT_NE(contract.find(message), std::string::npos) << message;
  }
}

// What the export to agents accepts: the three required files, text only, 1 MiB each, 2 MiB in all.
TEST(BriefSkill, FolderFitsThePackageLimits) {
  for (const char* required : {"SKILL.md", "assets/brief.html", "references/contract.md"}) {
    EXPECT_TRUE(fs::is_regular_file(kSkill / required)) << required;
  }
  uintmax_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(kSkill)) {
    ASSERT_FALSE(item.is_symlink()) << item.path();
    if (!item.is_regular_file()) continue;
    EXPECT_LE(item.file_size(), 1048576u) << item.path();
    total += item.file_size();
    EXPECT_TRUE(text::isValidUTF8(files::readFile(item.path()))) << item.path();
  }
  EXPECT_LE(total, 2097152u);
}

}  // namespace
}  // namespace sonvella::BriefRenderer
