#include "brief-renderer/brief_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "tests/support/brief_test_documents.h"

namespace sonvella::BriefRenderer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kFirstID;
using testing::partialBrief;
using testing::validBrief;

size_t occurrences(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

std::string render(const json& brief) { return renderBrief(brief.dump()); }

json& firstEntry(json& brief) { return brief["sections"][0]["entries"][0]; }

std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(BriefHelpers, EscapesMarkupCharacters) {
  EXPECT_EQ(escapeHTML(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(escapeHTML("&amp;"), "&amp;amp;");
  EXPECT_EQ(escapeHTML("平常的文字"), "平常的文字");
}

TEST(BriefHelpers, DurationText) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "0秒"}, {45.4, "45秒"}, {45.5, "46秒"}, {59.6, "1分0秒"}, {3547, "59分7秒"},
      {3600, "1小时0分"}, {9059, "2小时30分"}, {14700, "4小时5分"}, {3599.5, "1小时0分"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatDurationText(seconds), text) << seconds;
}

TEST(BriefHelpers, SourceTime) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "00:00"}, {65, "01:05"}, {59.999, "00:59"}, {3599.9, "59:59"},
      {3600, "1:00:00"}, {3725.5, "1:02:05"}, {-3, "00:00"}, {360000, "100:00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatSourceTime(seconds), text) << seconds;
}

TEST(BriefPage, TemplateIsTheSkillAsset) {
  auto asset = files::readFile(fs::path(SONVELLA_SOURCE_DIR) / "desktop-app/resources/skills/daily-audio-brief/assets/brief.html");
  EXPECT_EQ(pageTemplate(), asset);
}

TEST(BriefPage, SourceLinksOpenTheRecordingAtTheSecond) {
  auto brief = validBrief();
  firstEntry(brief)["sources"] = {{{"recordingID", "AAAAAAAA-1111-4111-8111-111111111111"}, {"startSeconds", 3725.5}},
                                  {{"recordingID", kFirstID}, {"startSeconds", 65}, {"endSeconds", 70}}};
  brief["recordings"][0]["durationSeconds"] = 5400;
  brief["recordings"][0]["label"] = "上午 <工作室>";
  brief["coverage"]["totalAudioSeconds"] = 5700;
  brief["coverage"]["processedAudioSeconds"] = 5700;
  std::string page = render(brief);
  EXPECT_NE(page.find("<a class=\"source\" href=\"sonvella://recording/aaaaaaaa-1111-4111-8111-111111111111?t=3725.500\" "
                      "aria-label=\"回听上午 &lt;工作室&gt;，1:02:05\"><span aria-hidden=\"true\">↗</span> <bdi>上午 &lt;工作室&gt;</bdi> "
                      "<span class=\"source-time\" dir=\"ltr\">1:02:05</span></a> <a class=\"source\""),
            std::string::npos);
  EXPECT_NE(page.find("?t=65.000\" aria-label=\"回听上午 &lt;工作室&gt;，01:05–01:10\""), std::string::npos);
}

TEST(BriefPage, HostileTextIsOnlyEverEscaped) {
  const std::string hostile = R"(<script>alert("x")</script> & 'q' </style> {{TITLE}} {{ACCENT}})";
  const std::string escaped =
      "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;q&#39; &lt;/style&gt; {{TITLE}} {{ACCENT}}";
  auto brief = validBrief();
  brief["title"] = hostile;
  brief["brandName"] = "<b>";
  brief["introduction"] = hostile;
  firstEntry(brief)["title"] = hostile;
  firstEntry(brief)["body"] = hostile;
  firstEntry(brief)["uncertainty"] = hostile;
  brief["recordings"][0]["label"] = hostile;
  std::string page = render(brief);
  EXPECT_NE(page.find("<title>" + escaped + "｜&lt;b&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>" + escaped + "</h1>"), std::string::npos);
  EXPECT_EQ(occurrences(page, "<script"), 0u);
  EXPECT_EQ(occurrences(page, "</style>"), 1u);  // the template's own
  EXPECT_EQ(occurrences(page, "<b>"), 0u);
  EXPECT_EQ(occurrences(page, "alert(\""), 0u);
  // Inserted values are never filled again: every hostile text keeps its placeholder text.
  EXPECT_EQ(occurrences(page, "{{TITLE}}"), occurrences(page, escaped));
  EXPECT_GE(occurrences(page, escaped), 7u);
}

TEST(BriefPage, LongBodiesFoldAndLineBreaksStay) {
  for (auto [length, folded] : {std::pair<size_t, bool>{640, false}, {641, true}}) {
    auto brief = validBrief();
    firstEntry(brief)["body"] = repeat("字", length);
    std::string page = render(brief);
    EXPECT_EQ(page.find("<details class=\"long-entry\" open><summary>完整记录</summary><p>" + repeat("字", length) + "</p></details>") !=
                  std::string::npos,
              folded)
        << length;
    EXPECT_EQ(page.find("<h3>一件事</h3><p>" + repeat("字", length) + "</p>") != std::string::npos, !folded) << length;
  }
  auto brief = validBrief();
  firstEntry(brief)["body"] = "第一行\n第二行";
  EXPECT_NE(render(brief).find("<p>第一行<br>第二行</p>"), std::string::npos);
}

TEST(BriefPage, SectionsInDocumentOrderWithHeadingsAndLabels) {
  auto brief = validBrief();
  firstEntry(brief)["kind"] = "quote";
  firstEntry(brief)["uncertainty"] = "说话人不确定";
  brief["sections"].insert(brief["sections"].begin(), json{{"kind", "ideas"}, {"entries", json::array()}});
  std::string page = render(brief);
  EXPECT_EQ(page.find("section-ideas"), std::string::npos);  // empty sections are left out
  size_t highlights = page.find(
      "<section class=\"brief-section section-highlights\" aria-labelledby=\"highlights\"><h2 id=\"highlights\">今天，值得记住</h2>"
      "<div class=\"entries\"><article class=\"entry kind-quote\"><span class=\"entry-kind\">录音摘句</span><h3>一件事</h3>"
      "<p>发生了一件事。</p><p class=\"uncertainty\">待核对：说话人不确定</p><div class=\"sources\">");
  size_t suggestions = page.find(
      "<section class=\"brief-section section-suggestions\" aria-labelledby=\"suggestions\"><h2 id=\"suggestions\">可以试试</h2>"
      "<div class=\"entries\"><article class=\"entry kind-suggestion\"><span class=\"entry-kind\">建议</span><h3>试试</h3>"
      "<p>可以试试。</p></article></div></section>\n");
  ASSERT_NE(highlights, std::string::npos);
  ASSERT_NE(suggestions, std::string::npos);
  EXPECT_LT(highlights, suggestions);
}

TEST(BriefPage, EmptyBriefShowsTheWaitingPage) {
  json brief = validBrief();
  brief["recordings"] = json::array();
  brief["coverage"] = {{"expectedRecordings", 0}, {"processedRecordings", 0}, {"totalAudioSeconds", 0},
                       {"processedAudioSeconds", 0}, {"complete", true}, {"issues", json::array()}};
  brief["sections"] = {{{"kind", "highlights"}, {"entries", json::array()}}};
  std::string page = render(brief);
  EXPECT_NE(page.find("<div class=\"report-grid\"><section class=\"empty\"><h2>这一页，等声音抵达。</h2>"
                      "<p>目前没有足够的录音材料生成内容。录音整理完成后，可以再试一次。</p></section></div>"),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"coverage-state\">还没有可用录音</span><span>0 / 0 条录音，已整理 0秒</span>"), std::string::npos);
  EXPECT_NE(page.find("<ul class=\"recording-list\"></ul>"), std::string::npos);
}

TEST(BriefPage, PartialBriefSaysWhatIsMissing) {
  auto brief = partialBrief();
  brief["recordings"][1]["processedRanges"] = {{{"startSeconds", 0}, {"endSeconds", 100}}};
  brief["coverage"]["processedRecordings"] = 1;
  brief["coverage"]["processedAudioSeconds"] = 700;
  brief["coverage"]["issues"] = {"下午的录音只整理了一部分 & 还在转写"};
  std::string page = render(brief);
  EXPECT_NE(page.find("<span class=\"coverage-state\">部分录音尚未整理</span><span>1 / 2 条录音，已整理 11分40秒</span>"),
            std::string::npos);
  EXPECT_NE(page.find("\n<aside class=\"partial-notice\" role=\"note\"><strong>这是一份阶段简报</strong>"
                      "<p>尚未处理的录音不在本次结论中。1 / 2 条录音，已整理 11分40秒。</p>"
                      "<ul><li>下午的录音只整理了一部分 &amp; 还在转写</li></ul></aside>\n"),
            std::string::npos);
  // The source note's issue slot stays empty: the issues stand in the notice.
  EXPECT_NE(page.find("可通过来源位置回听核对。在没有安装录音应用的设备上，仍可按下方编号与时间找到原录音。</p><ul class=\"recording-list\">"),
            std::string::npos);
  EXPECT_NE(page.find("本页依据所选的 15分0秒 录音整理"), std::string::npos);
}

TEST(BriefPage, CompleteBriefWithDefaults) {
  std::string page = render(validBrief());
  EXPECT_NE(page.find("<title>今天的简报｜每日简报</title>"), std::string::npos);
  EXPECT_EQ(occurrences(page, "每日简报"), 3u);
  EXPECT_NE(page.find("--accent: #35655d;"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"date\">2024年5月3日 星期五</p>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"coverage-state\">所选录音已整理完整</span><span>2 / 2 条录音，已整理 15分0秒</span>"),
            std::string::npos);
  EXPECT_EQ(page.find("partial-notice\""), std::string::npos);
  EXPECT_EQ(page.find("<p class=\"introduction\">"), std::string::npos);
  EXPECT_NE(page.find("<ul class=\"recording-list\"><li><span><bdi>上午</bdi></span><span>10分0秒</span><code>aaaaaaaa-1111-4111-8111-111111111111</code></li>"
                      "<li><span><bdi>下午</bdi></span><span>16分40秒</span><code>bbbbbbbb-2222-4222-8222-222222222222</code></li></ul>"),
            std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);

  auto branded = validBrief();
  branded["brandName"] = "声迹";
  branded["accentColor"] = "#AB12cd";
  branded["introduction"] = "开场白";
  page = render(branded);
  EXPECT_NE(page.find("<title>今天的简报｜声迹</title>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"end-mark\">声迹</span>"), std::string::npos);
  EXPECT_NE(page.find("--accent: #AB12cd;"), std::string::npos);
  EXPECT_NE(page.find("<h1>今天的简报</h1><p class=\"introduction\">开场白</p><p class=\"coverage-line\">"), std::string::npos);
}

TEST(BriefPage, RefusesOversizedBytesAndBadJson) {
  std::string big(kMaximumInputBytes + 1, ' ');
  try {
    renderBrief(big);
    FAIL();
  } catch (const RenderError& error) {
    EXPECT_STREQ(error.what(), "简报材料无效：材料超过 8 MB");
  }
  EXPECT_THROW(renderBrief("{\"schemaVersion\": 1"), JsonDecodingError);
  // Padding up to the limit itself is fine.
  std::string padded = validBrief().dump();
  padded.resize(kMaximumInputBytes, ' ');
  EXPECT_NO_THROW(renderBrief(padded));
}

class BriefFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("brief-file-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string messageOf(const std::function<void()>& run) {
    try {
      run();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  fs::path folder_;
};

TEST_F(BriefFile, WritesThePageCreatingFolders) {
  fs::path input = write("brief.json", validBrief().dump());
  fs::path output = folder_ / "out" / "nested" / "daily-brief.html";
  renderBriefFile(input, output);
  EXPECT_EQ(files::readFile(output), renderBrief(validBrief().dump()));
  // No temporary file is left beside the page.
  EXPECT_EQ(std::distance(fs::directory_iterator(output.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(BriefFile, RefusesToOverwriteItsInputBeforeReadingIt) {
  fs::path missing = folder_ / "missing.json";
  EXPECT_EQ(messageOf([&] { renderBriefFile(missing, folder_ / "." / "missing.json"); }), "简报材料无效：输出不能覆盖输入材料");
}

TEST_F(BriefFile, RefusesWhatIsNotABriefFile) {
  std::string tooLarge(kMaximumInputBytes + 1, ' ');
  fs::path large = write("large.json", tooLarge);
  ::mkfifo((folder_ / "fifo").c_str(), 0600);
  for (const fs::path& input : {folder_ / "sub", large, folder_ / "fifo"}) {
    fs::create_directories(folder_ / "sub");
    EXPECT_EQ(messageOf([&] { renderBriefFile(input, folder_ / "page.html"); }), "简报材料无效：输入不是有效的简报 JSON 文件")
        << input;
  }
  EXPECT_THROW(renderBriefFile(folder_ / "missing.json", folder_ / "page.html"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(folder_ / "page.html"));
}

TEST_F(BriefFile, InvalidBriefLeavesAnExistingPageAlone) {
  auto broken = validBrief();
  broken["recordings"][1]["id"] = "AAAAAAAA-1111-4111-8111-111111111111";
  fs::path input = write("brief.json", broken.dump());
  fs::path output = write("page.html", "earlier page");
  EXPECT_EQ(messageOf([&] { renderBriefFile(input, output); }), "简报材料无效：录音编号重复");
  EXPECT_EQ(files::readFile(output), "earlier page");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace sonvella::BriefRenderer
