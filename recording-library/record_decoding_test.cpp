/*
 * Runs the fast decoder and the generic one over the same texts and requires the same outcome from
 * both: equal entries, or a JsonDecodingError from each. The texts come from one well-filled
 * entry, changed in one place at a time, plus some small handwritten documents. Agreement alone
 * would not notice both decoders being wrong in the same way, so the byte-order mark gets a direct
 * check at the end.
 */
#include "recording-library/record_decoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json_decode.h"
#include "foundation/json_writer.h"

namespace sonvella {
namespace {

// The edits in the test search for literal pieces of this output, such as "generation":4, so
// changing a value here can mean changing the edits too.
std::string fullRecord() {
  LocalManifest m;
  m.id = "0B0F6A38-5D5A-4D8E-9D43-3F0A1C2B7E11";
  m.recordedAt = "2026-03-01T08:15:30.250Z";
  m.durationSeconds = 10;
  m.finalized = true;
  m.revision = 2;
  m.timeZoneIdentifier = "Asia/Shanghai";
  m.captureSpans = std::vector<LocalCaptureSpan>{{0, 10, "2026-03-01T08:15:30.250Z", "Asia/Shanghai"}};
  m.segments = {{0, "segment-0000.m4a", std::string(64, 'a'), 10, 1234, 24000.0, "aac-lc"}};
  LocalPhoneRecording r;
  r.id = m.id;
  r.manifest = m;
  // Non-ASCII text and escaped quotes make both decoders undo JSON string escapes.
  r.customTitle = "标题 \"quoted\"";
  r.localCopyReleased = false;
  r.received[0] = m.segments[0];
  r.segmentReceipts[0] = {m.id, 0, m.segments[0].sha256, 1234, "2026-03-01T08:20:00.000Z", "token"};
  // Index 3 has no segment in the manifest. Decoding checks shapes and types only, so this is
  // still a valid entry.
  r.repairTokens = std::map<std::int64_t, std::string>{{3, "abc"}};
  r.receipt = LocalRecordingReceipt{m.id, std::string(64, 'b'), "2026-03-01T08:21:00.000Z"};
  r.generation = 4;
  r.processedManifestHash = std::string(64, 'c');
  r.retainedDuration = 9.5;
  r.text = "transcript";
  r.warning = "w";
  r.transcriptionPending = true;
  r.processingError = "p";
  r.updatedAt = "2026-03-01T08:22:00.000Z";
  return writeJson(r.toJson());
}

// The fast decoder must accept and refuse exactly what the generic decoder does.
// A byte-order mark is accepted as platform decoders accept it; a NUL byte and nesting past the
// bound are refused by both.
TEST(RecordDecoding, AgreesWithTheGenericDecoder) {
  std::string full = fullRecord();
  // Only the first occurrence is replaced. A pattern that isn't found is reported and the text
  // returned unchanged, since replace at npos would throw and end the test early.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = full;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Some cases hinge on small details. Generation 3.0 decodes to 3, but 4.5 and
  // 18446744073709551615 don't fit an int64. The extra "0" entry lacks most of its keys, so it
  // would fail if a decoder read it before dropping it. The two "deep" cases put 64 and 63 arrays
  // inside the root object, 65 and 64 levels in all.
  const std::vector<std::string> cases = {
      full,
      R"({"id":"x","received":{},"segmentReceipts":{},"generation":0,"text":"","speechEmpty":false,"updatedAt":"t"})",
      R"({"id":"x","received":{},"segmentReceipts":{},"generation":3.0,"text":"","speechEmpty":false,"updatedAt":"t","manifest":null,"extra":[1,{"a":2}]})",
      R"({"id":"x","id":"y","received":{},"segmentReceipts":{},"generation":0,"text":"","speechEmpty":false,"updatedAt":"t"})",
      edit("\"generation\":4,", ""),
      edit("\"generation\":4", "\"generation\":4.5"),
      edit("\"generation\":4", "\"generation\":\"4\""),
      edit("\"generation\":4", "\"generation\":18446744073709551615"),
      edit("\"speechEmpty\":false", "\"speechEmpty\":0"),
      edit("\"received\":{\"0\"", "\"received\":{\"zero\""),
      edit("\"received\":{\"0\"", "\"received\":{\"-0\""),
      edit("\"received\":{", "\"received\":{\"0\":{\"index\":0},"),  // the later "0" counts
      edit("\"customTitle\":", "\"customTitle\":null,\"ignored\":"),
      edit("\"index\":0,\"sampleRate\"", "\"index\":0.0,\"sampleRate\""),
      edit("\"sampleRate\":24000", "\"sampleRate\":\"24000\""),
      edit("\"captureSpans\":[", "\"captureSpans\":[1,"),
      edit("\"repairTokens\":{\"3\":\"abc\"}", "\"repairTokens\":{\"3\":7}"),
      edit("\"repairTokens\":{\"3\":\"abc\"}", "\"repairTokens\":null"),
      edit("\"receipt\":{", "\"receipt\":{\"manifestSha256\":1,"),
      full.substr(0, full.size() - 1),
      full + "x",
      "[]",
      "\"text\"",
      "{\"id\":\"\xff\"}",
      "\xEF\xBB\xBF" + full,
      full + std::string(1, '\0') + "x",
      edit("\"customTitle\":", "\"deep\":" + std::string(64, '[') + std::string(64, ']') + ",\"customTitle\":"),
      edit("\"customTitle\":", "\"deep\":" + std::string(63, '[') + std::string(63, ']') + ",\"customTitle\":"),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    std::optional<LocalPhoneRecording> generic;
    bool genericFailed = false;
    // Only JsonDecodingError counts as a refusal. Another exception type escapes the loop and
    // fails the test.
    try {
      generic = LocalPhoneRecording::fromJson(parseJson(text));
    } catch (const JsonDecodingError&) {
      genericFailed = true;
    }
    try {
      auto fast = decodePhoneRecording(text);
      EXPECT_FALSE(genericFailed) << "fast decoder accepted what the generic one refused";
      // When the generic decoder has refused the text there is no value to compare, and the
      // expectation above has already reported it.
      if (generic) EXPECT_EQ(fast, *generic);
    } catch (const JsonDecodingError&) {
      EXPECT_TRUE(genericFailed) << "fast decoder refused what the generic one accepted";
    }
  }
  // The loop would also pass if both decoders refused the mark. This line requires that it is
  // accepted and changes nothing in the result.
  EXPECT_EQ(decodePhoneRecording("\xEF\xBB\xBF" + full), decodePhoneRecording(full));
}

}  // namespace
}  // namespace sonvella
