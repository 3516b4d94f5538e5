/*
 * Checks that manifestDigest equals the SHA-256 of the manifest's compact JSON, over manifests
 * chosen for optional fields, text escaping and number formatting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/digest.h"
#include "foundation/json_writer.h"
#include "recording-library/records.h"

namespace sonvella {
namespace {

// A valid baseline without time zone or capture spans; the cases below copy it and change what
// they test.
LocalManifest sample() {
  LocalManifest m;
  m.id = "0b0f6a38-5d5a-4d8e-9d43-3f0a1c2b7e11";
  m.recordedAt = "2026-03-01T08:15:30.250Z";
  m.durationSeconds = 12.5;
  m.finalized = true;
  m.revision = 7;
  m.segments = {{0, "segment-0000.m4a", std::string(64, 'a'), 12.5, 1800000, 24000.0, "aac-lc"}};
  return m;
}

// The digest is the SHA-256 of exactly what the canonical JSON writer produces for the record.
TEST(ManifestDigest, MatchesTheCanonicalWriterByteForByte) {
  std::vector<LocalManifest> cases;
  cases.push_back(sample());
  auto zoned = sample();
  zoned.timeZoneIdentifier = "Asia/Shanghai";
  zoned.captureSpans = std::vector<LocalCaptureSpan>{{0, 6.25, "2026-03-01T08:15:30Z", "Asia/Shanghai"},
                                                     {6.5, 12.5, "2026-03-01T08:15:37+08:00", "Europe/London"}};
  cases.push_back(zoned);
  // An empty list of spans is not the same as no spans, and the digest must keep the two apart
  // just as the writer does.
  auto emptySpans = sample();
  emptySpans.captureSpans = std::vector<LocalCaptureSpan>{};
  cases.push_back(emptySpans);
  auto odd = zoned;
  // Needs escapes for the quote, backslash, tab and control character, while the non-ASCII letters
  // test multi-byte text. The numbers below add a negative zero, very small and very large values,
  // and 0.1 + 0.2, which takes 17 digits to write exactly.
  odd.id = "quote\" back\\ slash/ tab\t nul\x01 é 中";
  odd.durationSeconds = -0.0;
  odd.segments[0].durationSeconds = 0.00001;
  odd.segments[0].sampleRate = 1e300;
  odd.revision = -3;
  odd.interrupted = true;
  odd.segments.push_back({12345, "segment-12345.m4a", "", 0.1 + 0.2, 1, 24000.5, ""});
  cases.push_back(odd);
  for (const auto& m : cases) {
    EXPECT_EQ(manifestDigest(m), sha256Hex(writeJson(m.toJson(), kCompactJson))) << writeJson(m.toJson());
  }
  // JSON has no way to write infinity, so this case stands apart from the loop.
  auto infinite = sample();
  infinite.durationSeconds = std::numeric_limits<double>::infinity();
  EXPECT_EQ(manifestDigest(infinite), sha256Hex(""));
}

}  // namespace
}  // namespace sonvella
