#pragma once
// The daily brief document an agent writes, decoded strictly: a missing required key, a wrong
// JSON type or an unknown section or entry kind is a JsonDecodingError.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonvella::BriefRenderer {

// The one failure of rendering that is the document's fault. what() is "简报材料无效：" + detail.
class RenderError : public std::runtime_error {
 public:
  enum class Case { invalid };
  static RenderError invalid(std::string detail) { return RenderError(std::move(detail)); }

  Case errorCase() const { return Case::invalid; }
  const std::string& detail() const { return detail_; }

 private:
  explicit RenderError(std::string detail);
  std::string detail_;
};

struct AudioRange {
  double startSeconds = 0;
  double endSeconds = 0;
  static AudioRange fromJson(const nlohmann::json& json);
  bool operator==(const AudioRange&) const = default;
};

struct Coverage {
  std::int64_t expectedRecordings = 0;
  std::int64_t processedRecordings = 0;
  double totalAudioSeconds = 0;
  double processedAudioSeconds = 0;
  bool complete = false;
  std::vector<std::string> issues;
  static Coverage fromJson(const nlohmann::json& json);
  bool operator==(const Coverage&) const = default;
};

struct Recording {
  std::string id;
  std::string label;
  double durationSeconds = 0;
  std::optional<std::vector<AudioRange>> selectedRanges;   // absent: the whole recording
  std::optional<std::vector<AudioRange>> processedRanges;  // absent: all selected, complete briefs only
  static Recording fromJson(const nlohmann::json& json);
  bool operator==(const Recording&) const = default;
};

// Declaration order is the order of the page's sections.
enum class SectionKind { highlights, events, decisions, actions, ideas, suggestions };
enum class EntryKind { fact, decision, commitment, idea, suggestion, quote };

std::string_view jsonName(SectionKind kind);
std::string_view jsonName(EntryKind kind);

struct Source {
  std::string recordingID;
  double startSeconds = 0;
  std::optional<double> endSeconds;
  static Source fromJson(const nlohmann::json& json);
  bool operator==(const Source&) const = default;
};

struct Entry {
  EntryKind kind = EntryKind::fact;
  std::string title;
  std::string body;
  std::vector<Source> sources;
  std::optional<std::string> uncertainty;
  static Entry fromJson(const nlohmann::json& json);
  bool operator==(const Entry&) const = default;
};

struct Section {
  SectionKind kind = SectionKind::highlights;
  std::vector<Entry> entries;
  static Section fromJson(const nlohmann::json& json);
  bool operator==(const Section&) const = default;
};

struct Document {
  std::int64_t schemaVersion = 0;
  std::string date;
  std::string timeZone;
  std::optional<std::string> brandName;
  std::optional<std::string> accentColor;
  std::string title;
  std::optional<std::string> introduction;
  Coverage coverage;
  std::vector<Recording> recordings;
  std::vector<Section> sections;
  static Document fromJson(const nlohmann::json& json);
  bool operator==(const Document&) const = default;
};

// Parses and decodes the document's JSON bytes.
Document decodeDocument(std::string_view bytes);

}  // namespace sonvella::BriefRenderer
