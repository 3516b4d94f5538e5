/*
 * Converts the bridge's recording records to JSON objects and back. Each fromJson checks for an
 * object, then reads the fields under the same keys its toJson wrote, so the two must change
 * together. A whole recording nests the JSON of its summary, manifest and audio files, while a
 * list cursor goes one step further and becomes a single Base64 text.
 */
#include "agent-bridge/recordings.h"

#include "foundation/digest.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"

namespace sonvella {

nlohmann::json BridgeRecordingSummary::toJson() const {
  return {{"id", id},
          {"title", title},
          {"recordedAt", recordedAt},
          {"durationSeconds", durationSeconds},
          {"segmentCount", segmentCount},
          {"complete", complete},
          {"interrupted", interrupted},
          {"recordedDays", recordedDays},
          {"timeMappingComplete", timeMappingComplete}};
}

BridgeRecordingSummary BridgeRecordingSummary::fromJson(const nlohmann::json& j) {
  expectObject(j, "recording summary");
  // The values fill the struct by position, so they must follow the declaration order in
  // recordings.h. Swapping `complete` and `interrupted`, both bool, would still compile and
  // silently exchange their meaning.
  return {required<std::string>(j, "id"),
          required<std::string>(j, "title"),
          required<std::string>(j, "recordedAt"),
          required<double>(j, "durationSeconds"),
          required<std::int64_t>(j, "segmentCount"),
          required<bool>(j, "complete"),
          required<bool>(j, "interrupted"),
          required<std::vector<std::string>>(j, "recordedDays"),
          required<bool>(j, "timeMappingComplete")};
}

nlohmann::json BridgeRecordingPage::toJson() const {
  nlohmann::json j = {{"recordings", toJsonArray(recordings)}, {"complete", complete}};
  putOptional(j, "nextCursor", nextCursor);
  putOptional(j, "dayComplete", dayComplete);
  return j;
}

BridgeRecordingPage BridgeRecordingPage::fromJson(const nlohmann::json& j) {
  expectObject(j, "recording page");
  // The order here is that of the struct, with nextCursor second, and not the order in which
  // toJson writes the keys.
  return {required<std::vector<BridgeRecordingSummary>>(j, "recordings"), optional<std::string>(j, "nextCursor"),
          required<bool>(j, "complete"), optional<bool>(j, "dayComplete")};
}

nlohmann::json BridgeAudioFile::toJson() const {
  return {{"index", index},
          {"path", path},
          {"sha256", sha256},
          {"byteCount", byteCount},
          {"startSeconds", startSeconds},
          {"durationSeconds", durationSeconds},
          {"contentType", contentType}};
}

BridgeAudioFile BridgeAudioFile::fromJson(const nlohmann::json& j) {
  expectObject(j, "audio file");
  // Positional as well: path and sha256 are neighbouring strings, startSeconds and durationSeconds
  // neighbouring doubles, so the compiler would not notice a swap.
  return {required<std::int64_t>(j, "index"),      required<std::string>(j, "path"),
          required<std::string>(j, "sha256"),      required<std::int64_t>(j, "byteCount"),
          required<double>(j, "startSeconds"),     required<double>(j, "durationSeconds"),
          required<std::string>(j, "contentType")};
}

nlohmann::json BridgeRecording::toJson() const {
  nlohmann::json j = {{"recording", recording.toJson()},
                      {"manifest", manifest.toJson()},
                      {"manifestSHA256", manifestSHA256},
                      {"audio", toJsonArray(audio)},
                      {"missingIndices", missingIndices},
                      {"complete", complete},
                      {"instruction", instruction}};
  // Without coverage the key is left out and not written as null; a recording straight from the
  // library has none until BridgeService::get fills it in.
  if (dayCoverage) j["dayCoverage"] = dayCoverage->toJson();
  return j;
}

BridgeRecording BridgeRecording::fromJson(const nlohmann::json& j) {
  expectObject(j, "recording");
  // Filled by field name, so the order of these reads does not matter to the result, unlike the
  // positional lists above.
  BridgeRecording r;
  r.recording = required<BridgeRecordingSummary>(j, "recording");
  r.manifest = required<LocalManifest>(j, "manifest");
  r.manifestSHA256 = required<std::string>(j, "manifestSHA256");
  r.audio = required<std::vector<BridgeAudioFile>>(j, "audio");
  r.missingIndices = required<std::vector<std::int64_t>>(j, "missingIndices");
  r.complete = required<bool>(j, "complete");
  r.dayCoverage = optional<LocalDayCoverage>(j, "dayCoverage");
  r.instruction = required<std::string>(j, "instruction");
  return r;
}

nlohmann::json BridgeListCursor::toJson() const {
  return {{"version", version}, {"offset", offset}, {"snapshot", snapshot}};
}

BridgeListCursor BridgeListCursor::fromJson(const nlohmann::json& j) {
  expectObject(j, "cursor");
  return {required<std::int64_t>(j, "version"), required<std::int64_t>(j, "offset"), required<std::string>(j, "snapshot")};
}

// Base64 turns the JSON into one opaque text a client can hand back unchanged. cursorOffset in
// service.cpp undoes the two steps in reverse, so a change of format here must be matched there.
std::string BridgeListCursor::encode() const { return base64Encode(writeJson(toJson(), kCompactJson)); }

}  // namespace sonvella
