#include "brief-renderer/brief_document.h"

#include <array>
#include <utility>

#include "foundation/json_decode.h"

namespace sonvella::BriefRenderer {
namespace {

constexpr std::array<std::pair<SectionKind, std::string_view>, 6> kSectionNames{{
    {SectionKind::highlights, "highlights"},
    {SectionKind::events, "events"},
    {SectionKind::decisions, "decisions"},
    {SectionKind::actions, "actions"},
    {SectionKind::ideas, "ideas"},
    {SectionKind::suggestions, "suggestions"},
}};

constexpr std::array<std::pair<EntryKind, std::string_view>, 6> kEntryNames{{
    {EntryKind::fact, "fact"},
    {EntryKind::decision, "decision"},
    {EntryKind::commitment, "commitment"},
    {EntryKind::idea, "idea"},
    {EntryKind::suggestion, "suggestion"},
    {EntryKind::quote, "quote"},
}};

template <class Kind, size_t N>
Kind decodeKind(const nlohmann::json& object, const std::array<std::pair<Kind, std::string_view>, N>& names) {
  auto name = required<std::string>(object, "kind");
  for (const auto& [kind, text] : names) {
    if (name == text) return kind;
  }
  throw JsonDecodingError("unknown kind \"" + name + "\"");
}

}  // namespace

RenderError::RenderError(std::string detail)
    : std::runtime_error("简报材料无效：" + detail), detail_(std::move(detail)) {}

std::string_view jsonName(SectionKind kind) { return kSectionNames[static_cast<size_t>(kind)].second; }
std::string_view jsonName(EntryKind kind) { return kEntryNames[static_cast<size_t>(kind)].second; }

AudioRange AudioRange::fromJson(const nlohmann::json& json) {
  expectObject(json, "range");
  return {required<double>(json, "startSeconds"), required<double>(json, "endSeconds")};
}

Coverage Coverage::fromJson(const nlohmann::json& json) {
  expectObject(json, "coverage");
  Coverage c;
  c.expectedRecordings = required<std::int64_t>(json, "expectedRecordings");
  c.processedRecordings = required<std::int64_t>(json, "processedRecordings");
  c.totalAudioSeconds = required<double>(json, "totalAudioSeconds");
  c.processedAudioSeconds = required<double>(json, "processedAudioSeconds");
  c.complete = required<bool>(json, "complete");
  c.issues = required<std::vector<std::string>>(json, "issues");
  return c;
}

Recording Recording::fromJson(const nlohmann::json& json) {
  expectObject(json, "recording");
  Recording r;
  r.id = required<std::string>(json, "id");
  r.label = required<std::string>(json, "label");
  r.durationSeconds = required<double>(json, "durationSeconds");
  r.selectedRanges = optional<std::vector<AudioRange>>(json, "selectedRanges");
  r.processedRanges = optional<std::vector<AudioRange>>(json, "processedRanges");
  return r;
}

Source Source::fromJson(const nlohmann::json& json) {
  expectObject(json, "source");
  Source s;
  s.recordingID = required<std::string>(json, "recordingID");
  s.startSeconds = required<double>(json, "startSeconds");
  s.endSeconds = optional<double>(json, "endSeconds");
  return s;
}

Entry Entry::fromJson(const nlohmann::json& json) {
  expectObject(json, "entry");
  Entry e;
  e.kind = decodeKind(json, kEntryNames);
  e.title = required<std::string>(json, "title");
  e.body = required<std::string>(json, "body");
  e.sources = required<std::vector<Source>>(json, "sources");
  e.uncertainty = optional<std::string>(json, "uncertainty");
  return e;
}

Section Section::fromJson(const nlohmann::json& json) {
  expectObject(json, "section");
  Section s;
  s.kind = decodeKind(json, kSectionNames);
  s.entries = required<std::vector<Entry>>(json, "entries");
  return s;
}

Document Document::fromJson(const nlohmann::json& json) {
  expectObject(json, "document");
  Document d;
  d.schemaVersion = required<std::int64_t>(json, "schemaVersion");
  d.date = required<std::string>(json, "date");
  d.timeZone = required<std::string>(json, "timeZone");
  d.brandName = optional<std::string>(json, "brandName");
  d.accentColor = optional<std::string>(json, "accentColor");
  d.title = required<std::string>(json, "title");
  d.introduction = optional<std::string>(json, "introduction");
  d.coverage = required<Coverage>(json, "coverage");
  d.recordings = required<std::vector<Recording>>(json, "recordings");
  d.sections = required<std::vector<Section>>(json, "sections");
  return d;
}

Document decodeDocument(std::string_view bytes) { return Document::fromJson(parseJson(bytes)); }

}  // namespace sonvella::BriefRenderer
