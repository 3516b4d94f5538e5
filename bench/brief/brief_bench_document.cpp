// Writes a valid brief near the renderer's 8 MiB input limit to standard output: 2000
// recordings, 6 sections of 100 entries with 20 sources each, bodies sized to fill the rest.
// Usage: brief_bench_document [TARGET_BYTES]   (default 8000000)
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

using nlohmann::json;

namespace {

// Together with the six sections these give 6 × 100 × 20 = 12000 sources, so each of the 2000
// recordings is cited six times.
constexpr int kRecordings = 2000;
constexpr int kEntriesPerSection = 100;
constexpr int kSourcesPerEntry = 20;

std::string recordingID(int index) {
  char buffer[40];
  // The index goes into both ends, which makes the id unique and repeatable: 1 gives
  // 5eed0001-0000-4000-8000-000000000001. The 36 characters and the terminator fit the buffer.
  std::snprintf(buffer, sizeof buffer, "%08x-0000-4000-8000-%012x", 0x5eed0000u + index, index);
  return buffer;
}

json range(double start, double end) { return {{"startSeconds", start}, {"endSeconds", end}}; }

json makeBrief(const std::string& body) {
  json recordings = json::array();
  for (int i = 0; i < kRecordings; ++i) {
    // Two stretches of the day with a pause between them, both transcribed.
    json ranges = {range(0, 1800), range(1900, 3600)};
    recordings.push_back({{"id", recordingID(i)}, {"label", "第 " + std::to_string(i + 1) + " 段录音 · 工作室"},
                          {"durationSeconds", 3600}, {"selectedRanges", ranges}, {"processedRanges", ranges}});
  }
  // The two arrays are read with the same index, so they must stay in step and as long as the
  // section loop. The 6 in main's size calculation has to follow too.
  const char* sectionKinds[] = {"highlights", "events", "decisions", "actions", "ideas", "suggestions"};
  const char* entryKinds[] = {"fact", "fact", "decision", "commitment", "idea", "suggestion"};
  json sections = json::array();
  // Runs on across entries and sections without a reset, which spreads the sources evenly over the
  // recordings.
  int sourceIndex = 0;
  for (int s = 0; s < 6; ++s) {
    json entries = json::array();
    for (int e = 0; e < kEntriesPerSection; ++e) {
      json sources = json::array();
      for (int k = 0; k < kSourcesPerEntry; ++k, ++sourceIndex) {
        // Keeps each source inside the first range, 0 to 1800: starts run from 60.5 to 60.5 + 28 ×
        // 60 = 1740.5, and the latest end is 1782.75. Recording 0 is cited at 60.5, then 1740.5,
        // then 1680.5, because 2000 leaves 28 when divided by 29.
        double start = 60.5 + (sourceIndex % 29) * 60;
        sources.push_back({{"recordingID", recordingID(sourceIndex % kRecordings)}, {"startSeconds", start},
                           {"endSeconds", start + 42.25}});
      }
      json entry = {{"kind", entryKinds[s]}, {"title", "第 " + std::to_string(e + 1) + " 条：关于包装 & 报价 <草稿>"},
                    {"body", body}, {"sources", sources}};
      if (e % 10 == 0) entry["uncertainty"] = "录音里说话人不清楚，需要回听核对。";
      entries.push_back(entry);
    }
    sections.push_back({{"kind", sectionKinds[s]}, {"entries", entries}});
  }
  // Must match the ranges above: 1800 + 1700 = 3500 seconds per recording, without the pause.
  double total = kRecordings * 3500.0;
  return {{"schemaVersion", 1},
          {"date", "2026-03-14"},
          {"timeZone", "Asia/Shanghai"},
          {"brandName", "声迹"},
          {"title", "一整天的录音，整理成一页"},
          {"introduction", "这是一份用于测量渲染速度的简报。"},
          {"coverage",
           {{"expectedRecordings", kRecordings}, {"processedRecordings", kRecordings}, {"totalAudioSeconds", total},
            {"processedAudioSeconds", total}, {"complete", true}, {"issues", json::array()}}},
          {"recordings", recordings},
          {"sections", sections}};
}

// Chinese prose with line breaks and characters that need escaping, `characters` long.
std::string bodyOf(size_t characters) {
  const std::string sentence = "上午和小林比较了三种包装的手感、成本与运输损耗，决定先做再生纸浆的样品 & 报价。";
  std::string out;
  size_t count = 0;
  while (count + 40 <= characters) {
    out += sentence;
    count += 40;
    if (count % 400 == 0 && count + 1 <= characters) {
      out += '\n';
      ++count;
    }
  }
  while (count++ < characters) out += "声";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0, which leads to empty bodies below.
  size_t target = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8000000;
  // A first build with empty bodies measures everything else, so that the remaining bytes can be
  // shared out among the bodies.
  size_t base = makeBrief("").dump().size();
  // The comparison prevents the unsigned subtraction from wrapping when the target is below the
  // base size. With 600000 bytes left, each of the 600 bodies gets 1000 bytes, or 333 characters.
  size_t perBody = target > base ? (target - base) / (6 * kEntriesPerSection) : 0;
  std::string text = makeBrief(bodyOf(perBody / 3)).dump();  // three bytes per character
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
