#pragma once
// A small valid brief that tests bend one rule at a time.
#include <nlohmann/json.hpp>

#include <string>

namespace sonvella::BriefRenderer::testing {

inline constexpr const char* kFirstID = "aaaaaaaa-1111-4111-8111-111111111111";
inline constexpr const char* kSecondID = "bbbbbbbb-2222-4222-8222-222222222222";

// Complete brief: the first recording (600 s) is wholly selected and processed implicitly; the
// second (1000 s) has selected and processed ranges 0–100 and 200–400.
inline nlohmann::json validBrief() {
  using nlohmann::json;
  return json{
      {"schemaVersion", 1},
      {"date", "2024-05-03"},
      {"timeZone", "Asia/Shanghai"},
      {"title", "今天的简报"},
      {"coverage",
       {{"expectedRecordings", 2}, {"processedRecordings", 2}, {"totalAudioSeconds", 900},
        {"processedAudioSeconds", 900}, {"complete", true}, {"issues", json::array()}}},
      {"recordings",
       json::array({
           {{"id", kFirstID}, {"label", "上午"}, {"durationSeconds", 600}},
           {{"id", kSecondID},
            {"label", "下午"},
            {"durationSeconds", 1000},
            {"selectedRanges", json::array({{{"startSeconds", 0}, {"endSeconds", 100}}, {{"startSeconds", 200}, {"endSeconds", 400}}})},
            {"processedRanges", json::array({{{"startSeconds", 0}, {"endSeconds", 100}}, {{"startSeconds", 200}, {"endSeconds", 400}}})}},
       })},
      {"sections",
       json::array({
           {{"kind", "highlights"},
            {"entries", json::array({{{"kind", "fact"},
                                      {"title", "一件事"},
                                      {"body", "发生了一件事。"},
                                      {"sources", json::array({{{"recordingID", kFirstID}, {"startSeconds", 10}, {"endSeconds", 20}}})}}})}},
           {{"kind", "suggestions"},
            {"entries", json::array({{{"kind", "suggestion"}, {"title", "试试"}, {"body", "可以试试。"}, {"sources", json::array()}}})}},
       })},
  };
}

// The same material as a partial brief: every recording declares its processed ranges.
inline nlohmann::json partialBrief() {
  auto brief = validBrief();
  brief["coverage"]["complete"] = false;
  brief["recordings"][0]["processedRanges"] = nlohmann::json::array({{{"startSeconds", 0}, {"endSeconds", 600}}});
  return brief;
}

}  // namespace sonvella::BriefRenderer::testing
