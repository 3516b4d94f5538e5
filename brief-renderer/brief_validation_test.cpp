/*
 * Feeds JSON briefs through decoding and validation and compares the first broken rule with the
 * expected message. Most cases live in one table: each takes a fresh fixture, changes a little of
 * it and names the message, or an empty one when the brief must still pass. Because validation
 * stops at the first broken rule, a case that reaches a late rule must keep the earlier ones
 * satisfied, which is why several also adjust the coverage numbers. Separate tests cover the
 * message prefix, strict decoding, character counting and dates.
 */
#include "brief-renderer/brief_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/json_decode.h"
#include "tests/support/brief_test_documents.h"

namespace sonvella::BriefRenderer {
namespace {

using nlohmann::json;
using testing::kFirstID;
using testing::kSecondID;
using testing::partialBrief;
using testing::validBrief;

// Counts pieces, not bytes or code points, so a piece made of several code points can test the
// grapheme limits.
std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

json range(double start, double end) { return {{"startSeconds", start}, {"endSeconds", end}}; }

// Leaves out endSeconds, so the source cites a single point; cases that need an end add it
// afterwards.
json source(const char* id, double start) { return {{"recordingID", id}, {"startSeconds", start}}; }

// Returns a reference into the brief, so assignments through it change the brief itself.
json& firstEntry(json& brief) { return brief["sections"][0]["entries"][0]; }

// Empty when the brief passes; otherwise the detail of the rule it breaks.
std::string brokenRule(const json& brief) {
  try {
    validateBrief(Document::fromJson(brief));
    return "";
  } catch (const RenderError& error) {
    // The detail lacks the common prefix that what() carries, so the table can list the bare
    // messages.
    return error.detail();
  }
}

// The table builds on these two fixtures; if one were broken, its cases would report that rule
// instead of their own.
TEST(BriefValidation, FixturesPass) {
  EXPECT_EQ(brokenRule(validBrief()), "");
  EXPECT_EQ(brokenRule(partialBrief()), "");
}

struct RuleCase {
  const char* name;
  // A function rather than a finished document, so the brief is built when its case runs and no
  // case sees another's changes.
  std::function<json()> brief;
  const char* message;  // "" when the brief must pass
};

// Takes the brief by value, so the change works on a copy that is then returned.
json with(json brief, const std::function<void(json&)>& change) {
  change(brief);
  return brief;
}

// Each case bends one thing of a valid brief; the message is the first broken rule's.
const std::vector<RuleCase>& ruleCases() {
  // Built once, on the first call, and kept for the rest of the run, so returning a reference is
  // valid.
  static const std::vector<RuleCase> cases = {
      {"version 2 with everything else broken too", [] { return with(validBrief(), [](json& b) {
         // Several rules are broken together to pin the order: the version is tested before
         // anything else.
         b["schemaVersion"] = 2; b["title"] = ""; b["date"] = "x"; b["recordings"] = json::array(); }); },
       "不支持的材料版本"},
      {"unknown time zone", [] { return with(validBrief(), [](json& b) { b["timeZone"] = "Mars/Olympus"; }); }, "日期或时区无效"},
      {"date without leading zeros", [] { return with(validBrief(), [](json& b) { b["date"] = "2024-2-3"; }); }, "日期或时区无效"},
      {"date with trailing line feed", [] { return with(validBrief(), [](json& b) { b["date"] = "2024-05-03\n"; }); }, "日期或时区无效"},
      {"February 30th", [] { return with(validBrief(), [](json& b) { b["date"] = "2024-02-30"; }); }, "日期无效"},
      {"month 13", [] { return with(validBrief(), [](json& b) { b["date"] = "2024-13-01"; }); }, "日期无效"},
      {"leap day", [] { return with(validBrief(), [](json& b) { b["date"] = "2024-02-29"; }); }, ""},
      {"title of 240 multi-code-point characters", [] { return with(validBrief(), [](json& b) { b["title"] = repeat("👍🏽", 240); }); }, ""},
      {"title of 240 combined characters", [] { return with(validBrief(), [](json& b) { b["title"] = repeat("e\u0301", 240); }); }, ""},
      {"title of 241 multi-code-point characters", [] { return with(validBrief(), [](json& b) { b["title"] = repeat("e\u0301", 241); }); }, "标题为空或过长"},
      {"title of spaces and line breaks", [] { return with(validBrief(), [](json& b) { b["title"] = " \n\t　"; }); }, "标题为空或过长"},
      {"empty brand", [] { return with(validBrief(), [](json& b) { b["brandName"] = " "; }); }, "品牌名称为空或过长"},
      {"brand of 41 characters", [] { return with(validBrief(), [](json& b) { b["brandName"] = repeat("声", 41); }); }, "品牌名称为空或过长"},
      {"upper-case accent", [] { return with(validBrief(), [](json& b) { b["accentColor"] = "#ABCDEF"; }); }, ""},
      {"accent of five digits", [] { return with(validBrief(), [](json& b) { b["accentColor"] = "#abcde"; }); }, "强调色格式不正确"},
      {"accent without #", [] { return with(validBrief(), [](json& b) { b["accentColor"] = "abcdef"; }); }, "强调色格式不正确"},
      {"accent that would break out of the style", [] { return with(validBrief(), [](json& b) { b["accentColor"] = "#abc;}x"; }); }, "强调色格式不正确"},
      {"empty introduction", [] { return with(validBrief(), [](json& b) { b["introduction"] = "\n"; }); }, "引言为空或过长"},
      {"more processed than expected", [] { return with(validBrief(), [](json& b) { b["coverage"]["processedRecordings"] = 3; }); }, "录音数量不一致"},
      {"more than 2000 expected", [] { return with(validBrief(), [](json& b) { b["coverage"]["expectedRecordings"] = 2001; }); }, "录音数量不一致"},
      {"expected count differs from the list", [] { return with(validBrief(), [](json& b) { b["coverage"]["expectedRecordings"] = 3; }); }, "录音清单不完整"},
      {"negative total", [] { return with(validBrief(), [](json& b) { b["coverage"]["totalAudioSeconds"] = -1; }); }, "处理时长不一致"},
      {"processed above total", [] { return with(validBrief(), [](json& b) { b["coverage"]["processedAudioSeconds"] = 900.02; }); }, "处理时长不一致"},
      {"complete with an issue", [] { return with(validBrief(), [](json& b) { b["coverage"]["issues"] = {"缺了一段"}; }); }, "尚有材料未处理，不能标为完整"},
      {"complete with seconds apart", [] { return with(validBrief(), [](json& b) { b["coverage"]["processedAudioSeconds"] = 899.9; }); }, "尚有材料未处理，不能标为完整"},
      {"201 issues", [] { return with(partialBrief(), [](json& b) { b["coverage"]["issues"] = json(std::vector<std::string>(201, "缺")); }); }, "问题说明无效"},
      {"blank issue", [] { return with(partialBrief(), [](json& b) { b["coverage"]["issues"] = {"缺了一段", "  "}; }); }, "问题说明无效"},
      {"id that is not a UUID", [] { return with(validBrief(), [](json& b) { b["recordings"][1]["id"] = "22222222-2222-4222-8222-22222222222"; }); }, "录音编号无效"},
      {"ids differing in letter case only", [] { return with(validBrief(), [](json& b) {
         // Both IDs are valid UUIDs; they collide because the duplicate check compares parsed IDs,
         // in which case makes no difference.
         b["recordings"][1]["id"] = "AAAAAAAA-1111-4111-8111-111111111111"; }); },
       "录音编号重复"},
      {"blank label", [] { return with(validBrief(), [](json& b) { b["recordings"][1]["label"] = ""; }); }, "录音名称无效"},
      {"label of 161 characters", [] { return with(validBrief(), [](json& b) { b["recordings"][1]["label"] = repeat("录", 161); }); }, "录音名称无效"},
      {"zero duration", [] { return with(validBrief(), [](json& b) { b["recordings"][0]["durationSeconds"] = 0; }); }, "录音时长无效"},
      {"duration above 1000000", [] { return with(validBrief(), [](json& b) { b["recordings"][0]["durationSeconds"] = 1000000.5; }); }, "录音时长无效"},
      {"empty selected ranges", [] { return with(validBrief(), [](json& b) { b["recordings"][1]["selectedRanges"] = json::array(); }); }, "日期范围为空或过多"},
      {"overlapping selected ranges", [] { return with(validBrief(), [](json& b) {
         // The second start, 99, lies before the previous end, 100.
         b["recordings"][1]["selectedRanges"] = {range(0, 100), range(99, 200)}; }); }, "日期范围重叠或越界"},
      {"touching selected ranges", [] { return with(validBrief(), [](json& b) {
         // A start equal to the previous end is no overlap: 100 < 100 is false.
         b["recordings"][1]["selectedRanges"] = {range(0, 100), range(100, 200)};
         b["recordings"][1]["processedRanges"] = {range(0, 100), range(100, 200)};
         // The selection of this recording now measures 200 s, which with the other's 600 s makes
         // 800, so the totals must follow.
         b["coverage"]["totalAudioSeconds"] = 800; b["coverage"]["processedAudioSeconds"] = 800; }); }, ""},
      {"processed range across touching selected ranges", [] { return with(validBrief(), [](json& b) {
         // The two selected ranges cover 0–200 between them, but the search returns 0–100 as the
         // holder and 200 > 100.01.
         b["recordings"][1]["selectedRanges"] = {range(0, 100), range(100, 200)};
         b["recordings"][1]["processedRanges"] = {range(0, 200)};
         b["coverage"]["totalAudioSeconds"] = 800; b["coverage"]["processedAudioSeconds"] = 800; }); }, "已处理范围不在所选材料内"},
      {"selected range past the end", [] { return with(validBrief(), [](json& b) {
         // The overhang has to exceed the slack of 0.01 to break the rule; a smaller one would
         // pass.
         b["recordings"][1]["selectedRanges"] = {range(0, 100), range(200, 1000.02)}; }); }, "日期范围重叠或越界"},
      {"empty selected range", [] { return with(validBrief(), [](json& b) {
         // A range must have a length: 200 < 200 is false.
         b["recordings"][1]["selectedRanges"] = {range(0, 100), range(200, 200)}; }); }, "日期范围重叠或越界"},
      {"partial brief without processed ranges", [] { return with(partialBrief(), [](json& b) {
         // Erasing the key makes the list absent. An empty array would instead declare that
         // nothing was processed, which is allowed.
         b["recordings"][0].erase("processedRanges"); }); }, "阶段简报必须声明每条录音的已处理范围"},
      {"10001 processed ranges", [] { return with(validBrief(), [](json& b) {
         json ranges = json::array();
         // Each range is 0.005 s long with a gap of 0.005 s before the next, so they are ordered,
         // disjoint and end near 100 s. Their number alone, one above the limit, breaks a rule.
         for (int i = 0; i < 10001; ++i) ranges.push_back(range(i * 0.01, i * 0.01 + 0.005));
         b["recordings"][0]["processedRanges"] = ranges; }); }, "已处理范围过多"},
      {"overlapping processed ranges", [] { return with(validBrief(), [](json& b) {
         // The second start, 50, is compared with the previous end, 100, before the search for a
         // holder, so the overlap is what gets reported.
         b["recordings"][1]["processedRanges"] = {range(0, 100), range(50, 400)}; }); }, "已处理范围重叠或无效"},
      {"processed range across a gap of the selection", [] { return with(validBrief(), [](json& b) {
         // The range starts inside the first selected range but ends beyond it, in audio that was
         // not selected.
         b["recordings"][1]["processedRanges"] = {range(0, 150)}; }); }, "已处理范围不在所选材料内"},
      {"processed count off", [] { return with(partialBrief(), [](json& b) { b["coverage"]["processedRecordings"] = 1; }); }, "已处理范围与进度统计不符"},
      {"processed seconds off by 0.2", [] { return with(partialBrief(), [](json& b) { b["coverage"]["processedAudioSeconds"] = 899.8; }); }, "已处理范围与进度统计不符"},
      {"processed seconds off by 0.1", [] { return with(partialBrief(), [](json& b) { b["coverage"]["processedAudioSeconds"] = 899.9; }); }, ""},
      {"processed 0–599.995 of 600 counts as whole", [] { return with(partialBrief(), [](json& b) {
         // 0.005 s are missing, within the 0.01 allowed per recording, so it still counts as fully
         // processed. The sum of 899.995 is also close enough to the declared 900.
         b["recordings"][0]["processedRanges"] = {range(0, 599.995)}; }); }, ""},
      {"processed 0–599 of 600 is not whole", [] { return with(partialBrief(), [](json& b) {
         // The missing second is more than 0.01, so one recording fewer counts as whole. The
         // declared seconds are lowered to match, which leaves the recording count as the only
         // mismatch.
         b["recordings"][0]["processedRanges"] = {range(0, 599)}; b["coverage"]["processedAudioSeconds"] = 899; }); },
       "已处理范围与进度统计不符"},
      {"total off the selection", [] { return with(partialBrief(), [](json& b) { b["coverage"]["totalAudioSeconds"] = 900.2; }); }, "录音清单与总时长不符"},
      {"seven sections of different kinds", [] { return with(validBrief(), [](json& b) {
         // Seven sections over six kinds, with "events" repeated. The size test stops this before
         // the kinds are looked at, and the empty entry lists keep entry rules out of play.
         json sections = json::array();
         for (const char* kind : {"highlights", "events", "decisions", "actions", "ideas", "suggestions", "events"})
           sections.push_back({{"kind", kind}, {"entries", json::array()}});
         b["sections"] = sections; }); }, "栏目重复"},
      {"section kind twice", [] { return with(validBrief(), [](json& b) { b["sections"][1]["kind"] = "highlights"; }); }, "栏目重复"},
      {"101 entries", [] { return with(validBrief(), [](json& b) {
         // Copies of one valid entry: repeated entries break no rule, so the count of 101 is what
         // fails.
         b["sections"][0]["entries"] = json(std::vector<json>(101, firstEntry(b))); }); }, "栏目内容过多"},
      {"entry without processed audio", [] { return with(partialBrief(), [](json& b) {
         // Empty lists declare that nothing was processed. The count and seconds are set to 0 as
         // well, so the progress rules hold and validation gets as far as the entries.
         b["recordings"][0]["processedRanges"] = json::array(); b["recordings"][1]["processedRanges"] = json::array();
         b["coverage"]["processedRecordings"] = 0; b["coverage"]["processedAudioSeconds"] = 0; }); },
       "没有处理过的录音，不能生成内容"},
      {"no processed audio and only empty sections", [] { return with(partialBrief(), [](json& b) {
         b["recordings"][0]["processedRanges"] = json::array(); b["recordings"][1]["processedRanges"] = json::array();
         b["coverage"]["processedRecordings"] = 0; b["coverage"]["processedAudioSeconds"] = 0;
         // With no entries left, the rule about missing processed audio is never asked.
         b["sections"][0]["entries"] = json::array(); b["sections"][1]["entries"] = json::array(); }); }, ""},
      {"blank entry title", [] { return with(validBrief(), [](json& b) { firstEntry(b)["title"] = "\n"; }); }, "条目内容为空或过长"},
      {"body of 12001 characters", [] { return with(validBrief(), [](json& b) { firstEntry(b)["body"] = repeat("字", 12001); }); }, "条目内容为空或过长"},
      {"21 sources", [] { return with(validBrief(), [](json& b) {
         // The same valid source 21 times; the count is tested before the sources themselves.
         firstEntry(b)["sources"] = json(std::vector<json>(21, source(kFirstID, 1))); }); }, "来源过多"},
      {"decision without sources", [] { return with(validBrief(), [](json& b) {
         // The missing sources are reported before the placement rule is reached.
         firstEntry(b)["kind"] = "decision"; firstEntry(b)["sources"] = json::array(); }); }, "事实、承诺、想法及摘句必须有录音来源"},
      {"fact in the suggestions section", [] { return with(validBrief(), [](json& b) {
         // The copied entry brings its sources along, so the placement rule is the one that fails.
         b["sections"][1]["entries"].push_back(firstEntry(b)); }); }, "建议必须放在独立的建议栏目"},
      {"suggestion outside the suggestions section", [] { return with(validBrief(), [](json& b) {
         // The entry stays in its old section and keeps its sources; only its kind no longer fits.
         firstEntry(b)["kind"] = "suggestion"; }); }, "建议必须放在独立的建议栏目"},
      {"blank uncertainty", [] { return with(validBrief(), [](json& b) { firstEntry(b)["uncertainty"] = " "; }); }, "待核对说明无效"},
      {"source of another recording", [] { return with(validBrief(), [](json& b) {
         // A well-formed UUID that the document does not list, so the index lookup finds nothing.
         firstEntry(b)["sources"] = {source("33333333-3333-4333-8333-333333333333", 1)}; }); }, "引用了材料包之外的录音"},
      {"source id in upper case", [] { return with(validBrief(), [](json& b) {
         // The lookup lowers the case of both IDs, and 250 lies in a processed range of that
         // recording.
         firstEntry(b)["sources"] = {source("BBBBBBBB-2222-4222-8222-222222222222", 250)}; }); }, ""},
      {"source at the exact duration", [] { return with(validBrief(), [](json& b) { firstEntry(b)["sources"] = {source(kFirstID, 600)}; }); }, "引用位置越界"},
      {"negative source", [] { return with(validBrief(), [](json& b) { firstEntry(b)["sources"] = {source(kFirstID, -0.5)}; }); }, "引用位置越界"},
      {"source ending at its start", [] { return with(validBrief(), [](json& b) { firstEntry(b)["sources"][0]["endSeconds"] = 10; }); }, "引用结束位置越界"},
      {"source ending past the duration", [] { return with(validBrief(), [](json& b) { firstEntry(b)["sources"][0]["endSeconds"] = 600.02; }); }, "引用结束位置越界"},
      {"source in a gap of the processed ranges", [] { return with(validBrief(), [](json& b) {
         // The last processed range starting at or before 150 ends at 100, so it does not hold
         // this position.
         firstEntry(b)["sources"] = {source(kSecondID, 150)}; }); }, "引用了尚未处理的录音范围"},
      {"source running past a processed range", [] { return with(validBrief(), [](json& b) {
         // Both ends lie in processed audio, but the gap between them does not. One range must
         // hold the whole citation, and the first ends at 100.
         firstEntry(b)["sources"] = {source(kSecondID, 90)}; firstEntry(b)["sources"][0]["endSeconds"] = 210; }); }, "引用了尚未处理的录音范围"},
      {"source ending 0.005 s past a processed range", [] { return with(validBrief(), [](json& b) {
         // The end is 0.005 s past the range's end of 100, and 100.01 >= 100.005 holds.
         firstEntry(b)["sources"] = {source(kSecondID, 90)}; firstEntry(b)["sources"][0]["endSeconds"] = 100.005; }); }, ""},
      {"source in a recording without processed ranges", [] { return with(partialBrief(), [](json& b) {
         b["recordings"][0]["processedRanges"] = json::array(); b["coverage"]["processedRecordings"] = 1;
         // With one recording emptied, 300 s and one whole recording remain; stating this keeps
         // the progress rules satisfied so that the source is reached.
         b["coverage"]["processedAudioSeconds"] = 300; }); }, "引用了尚未处理的录音范围"},
      {"source processed but outside the selection", [] { return with(validBrief(), [](json& b) {
         // The processed range overhangs the selected end of 400 by no more than the slack allows.
         // 400.005 is thus processed, but 400 > 400.005 is false for the selection, which is
         // tested second.
         b["recordings"][1]["processedRanges"] = {range(0, 100), range(200, 400.01)};
         firstEntry(b)["sources"] = {source(kSecondID, 400.005)}; }); }, "引用不在所选日期范围内"},
  };
  return cases;
}

TEST(BriefValidation, EachRuleHasItsMessage) {
  for (const auto& c : ruleCases()) {
    // The case name is printed on failure, since the loop shares one line among all cases.
    EXPECT_EQ(brokenRule(c.brief()), c.message) << c.name;
  }
}

TEST(BriefValidation, MessageCarriesPrefix) {
  try {
    validateBrief(Document::fromJson(with(validBrief(), [](json& b) { b["schemaVersion"] = 2; })));
    // Reached when validation throws nothing; without it a brief that passes would let the test
    // succeed.
    FAIL();
  } catch (const RenderError& error) {
    // what() returns a C string, so the comparison must be by content and not by pointer.
    EXPECT_STREQ(error.what(), "简报材料无效：不支持的材料版本");
  }
}

// These briefs fail while being decoded, before any validation rule runs, and with a different
// exception type.
TEST(BriefValidation, StrictDecoding) {
  const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
      {"unknown section kind", [](json& b) { b["sections"][0]["kind"] = "notes"; }},
      {"unknown entry kind", [](json& b) { firstEntry(b)["kind"] = "rumour"; }},
      {"missing title", [](json& b) { b.erase("title"); }},
      {"string for a number", [](json& b) { b["coverage"]["totalAudioSeconds"] = "900"; }},
      {"fractional schema version", [](json& b) { b["schemaVersion"] = 1.5; }},
      {"missing sources", [](json& b) { firstEntry(b).erase("sources"); }},
  };
  for (const auto& [name, change] : cases) {
    // validateBrief is left out on purpose of scope: the decoder alone must refuse the document.
    EXPECT_THROW(Document::fromJson(with(validBrief(), change)), JsonDecodingError) << name;
  }
  // Unknown keys are ignored and null optionals are absent.
  auto extra = with(validBrief(), [](json& b) { b["mood"] = "calm"; b["brandName"] = nullptr; });
  EXPECT_FALSE(Document::fromJson(extra).brandName);
}

TEST(BriefText, CountsUserPerceivedCharacters) {
  // Each family is three emoji joined into one grapheme of 18 bytes. Three of them exceed the
  // limit of 3 in bytes, so the result depends on counting graphemes.
  EXPECT_TRUE(checkBriefText(repeat("👩‍👩‍👧", 3), 3));
  EXPECT_FALSE(checkBriefText(repeat("👩‍👩‍👧", 4), 3));
  // Two spaces, one character and two spaces make 5, although the text has 7 bytes.
  EXPECT_TRUE(checkBriefText("  好  ", 5));   // untrimmed length counts
  // The trimmed text would be a single character, so this fails only because the spaces count.
  EXPECT_FALSE(checkBriefText("  好  ", 4));
  // Refused for being empty, whatever the limit.
  EXPECT_FALSE(checkBriefText("", 5));
}

TEST(BriefDate, DisplaysInChinese) {
  EXPECT_EQ(formatBriefDate("2024-05-03", "Asia/Shanghai"), "2024年5月3日 星期五");
  // A zone behind UTC: formatting midnight UTC there would show December 30th, a Wednesday.
  EXPECT_EQ(formatBriefDate("2026-12-31", "America/Los_Angeles"), "2026年12月31日 星期四");
  // A day with a clock change after midnight; noon is unaffected by it.
  EXPECT_EQ(formatBriefDate("2024-03-31", "Europe/Berlin"), "2024年3月31日 星期日");
  // Days whose local midnight a daylight-saving change skips still exist.
  EXPECT_EQ(formatBriefDate("2018-11-04", "America/Sao_Paulo"), "2018年11月4日 星期日");
  EXPECT_EQ(formatBriefDate("2024-03-10", "America/Havana"), "2024年3月10日 星期日");
  // A day the zone skipped as a whole does not.
  EXPECT_THROW(formatBriefDate("2011-12-30", "Pacific/Apia"), RenderError);
  // The day right after the skipped one, to show that the refusal covers that single date and not
  // the zone.
  EXPECT_EQ(formatBriefDate("2011-12-31", "Pacific/Apia"), "2011年12月31日 星期六");
}

}  // namespace
}  // namespace sonvella::BriefRenderer
