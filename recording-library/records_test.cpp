/*
 * Pins the rules for records that pass between recorder and receiver, from validation and merging
 * to receipts, the manifest digest and the JSON form. The builders below make a record that
 * passes, and a test then changes a small part of it, so a refusal can be traced to that change.
 * Refusals are compared by error case through errorOf, because the case tells a caller what went
 * wrong. No audio file is touched: digests in the fixtures are made-up text of the right shape,
 * and only the manifest digest is really computed.
 */
#include "recording-library/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "foundation/json_decode.h"
#include "foundation/json_writer.h"

namespace sonvella {
namespace {

using Case = LocalIntegrityError::Case;

// Sixty-four 'a' characters satisfy the digest format. Every segment built here shares that digest
// and the size of 1000 bytes, so two of them with equal durations differ only in index and
// filename. The values are positional and must follow the field order of LocalSegment.
LocalSegment segment(std::int64_t index, double duration) {
  return {index, segmentFilename(index), std::string(64, 'a'), duration, 1000, 24000.0, "aac-lc"};
}

// The total duration is summed from the list, so the manifest agrees with its segments by
// construction: {5, 5} gives indexes 0 and 1 and a total of 10. The id is fixed, which makes any
// two manifests from here versions of the same recording, as the merge tests need.
LocalManifest manifest(std::vector<double> durations, bool finalized = true, std::int64_t revision = 1) {
  LocalManifest m;
  m.id = "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10";
  m.recordedAt = "2026-03-01T08:15:30.250Z";
  m.finalized = finalized;
  m.revision = revision;
  for (size_t i = 0; i < durations.size(); ++i) {
    m.segments.push_back(segment(static_cast<std::int64_t>(i), durations[i]));
    m.durationSeconds += durations[i];
  }
  m.timeZoneIdentifier = "Asia/Shanghai";
  return m;
}

LocalCaptureSpan span(double start, double end) { return {start, end, "2026-03-01T08:15:30.250Z", "Europe/London"}; }

// An empty result means the call did not throw. Only LocalIntegrityError is caught; any other
// exception escapes and fails the test instead of passing for a refusal.
std::optional<Case> errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const LocalIntegrityError& e) {
    return e.errorCase();
  }
  return std::nullopt;
}

TEST(LocalSegmentValidation, EachRuleInOrder) {
  struct Row {
    const char* name;
    std::function<void(LocalSegment&)> change;
    bool passes;
  };
  // Limits are tested on both sides: 301 seconds passes and 301.0000001 does not, 134217728 bytes
  // pass and one more does not. The rows for index 100000 and -1 also set the filename that
  // belongs to the index, so the range is what refuses them and not a name mismatch. Padding is to
  // at least four digits, which is why 99999 is valid with five while 7 must be written 0007.
  const Row rows[] = {
      {"valid", [](LocalSegment&) {}, true},
      {"index 99999", [](LocalSegment& s) { s.index = 99999; s.filename = "segment-99999.m4a"; }, true},
      {"index 100000", [](LocalSegment& s) { s.index = 100000; s.filename = "segment-100000.m4a"; }, false},
      {"negative index", [](LocalSegment& s) { s.index = -1; s.filename = segmentFilename(-1); }, false},
      {"unpadded name", [](LocalSegment& s) { s.index = 7; s.filename = "segment-7.m4a"; }, false},
      {"padded name", [](LocalSegment& s) { s.index = 7; s.filename = "segment-0007.m4a"; }, true},
      {"upper-case digest", [](LocalSegment& s) { s.sha256[10] = 'A'; }, false},
      {"63-character digest", [](LocalSegment& s) { s.sha256.pop_back(); }, false},
      {"301 s", [](LocalSegment& s) { s.durationSeconds = 301.0; }, true},
      {"301.0000001 s", [](LocalSegment& s) { s.durationSeconds = 301.0000001; }, false},
      {"zero duration", [](LocalSegment& s) { s.durationSeconds = 0; }, false},
      {"NaN duration", [](LocalSegment& s) { s.durationSeconds = std::nan(""); }, false},
      {"2^27 bytes", [](LocalSegment& s) { s.byteCount = 134217728; }, true},
      {"2^27+1 bytes", [](LocalSegment& s) { s.byteCount = 134217729; }, false},
      {"zero bytes", [](LocalSegment& s) { s.byteCount = 0; }, false},
      {"48 kHz", [](LocalSegment& s) { s.sampleRate = 48000; }, false},
      {"other encoding", [](LocalSegment& s) { s.encoding = "opus"; }, false},
  };
  for (const auto& row : rows) {
    // A fresh segment for each row keeps one row's change from leaking into the next.
    LocalSegment s = segment(0, 10);
    row.change(s);
    auto error = errorOf([&] { validate(s); });
    if (row.passes) EXPECT_FALSE(error) << row.name;
    else EXPECT_EQ(error, Case::invalidSegment) << row.name;
  }
}

TEST(LocalManifestValidation, EachRuleInOrder) {
  struct Row {
    const char* name;
    std::function<void(LocalManifest&)> change;
    // Empty means the manifest must be accepted. A case is named because a bad segment inside a
    // manifest surfaces as invalidSegment, not invalidManifest.
    std::optional<Case> expected;
  };
  // Segment durations may differ slightly from the total: 5 + 5.14 against 10 passes, 5 + 5.15
  // does not. Spans may leave gaps, and may overlap or run past the end by a fraction of a
  // millisecond (0.0005 and 0.0009 pass, 0.002 fails), but a start below zero gets no such slack.
  // In the out-of-position row the replacement segment is valid and the total still adds up to 10,
  // so only its index 2 at position 1 is wrong.
  const Row rows[] = {
      {"valid", [](LocalManifest&) {}, std::nullopt},
      {"protocol 2", [](LocalManifest& m) { m.protocolVersion = 2; }, Case::invalidManifest},
      {"bad id", [](LocalManifest& m) { m.id = "recording-1"; }, Case::invalidManifest},
      {"upper-case id", [](LocalManifest& m) { m.id = "5B0C2A5E-2F0B-4C53-9A55-0D6F3C2B7A10"; }, std::nullopt},
      {"bad recordedAt", [](LocalManifest& m) { m.recordedAt = "yesterday"; }, Case::invalidManifest},
      {"negative revision", [](LocalManifest& m) { m.revision = -1; }, Case::invalidManifest},
      {"infinite duration", [](LocalManifest& m) { m.durationSeconds = INFINITY; }, Case::invalidManifest},
      {"finalized without segments", [](LocalManifest& m) { m.segments.clear(); m.durationSeconds = 0; }, Case::invalidManifest},
      {"open without segments", [](LocalManifest& m) { m.segments.clear(); m.durationSeconds = -0.0; m.finalized = false; }, std::nullopt},
      {"segment error propagates", [](LocalManifest& m) { m.segments[1].encoding = "mp3"; }, Case::invalidSegment},
      {"index out of position", [](LocalManifest& m) { m.segments[1] = segment(2, 5); m.durationSeconds = 10; }, Case::invalidManifest},
      {"sum off by 0.14", [](LocalManifest& m) { m.durationSeconds = 10.0; m.segments[1].durationSeconds = 5.14; }, std::nullopt},
      {"sum off by 0.15", [](LocalManifest& m) { m.durationSeconds = 10.0; m.segments[1].durationSeconds = 5.15; }, Case::invalidManifest},
      {"unknown zone", [](LocalManifest& m) { m.timeZoneIdentifier = "Mars/Olympus"; }, Case::invalidManifest},
      {"spans with a pause", [](LocalManifest& m) { m.captureSpans = {{span(0, 3), span(4, 10)}}; }, std::nullopt},
      {"span overlapping by 0.0005", [](LocalManifest& m) { m.captureSpans = {{span(0, 3), span(2.9995, 10)}}; }, std::nullopt},
      {"span overlapping by 0.002", [](LocalManifest& m) { m.captureSpans = {{span(0, 3), span(2.998, 10)}}; }, Case::invalidManifest},
      {"span ending 0.0009 late", [](LocalManifest& m) { m.captureSpans = {{span(0, 10.0009)}}; }, std::nullopt},
      {"span ending 0.002 late", [](LocalManifest& m) { m.captureSpans = {{span(0, 10.002)}}; }, Case::invalidManifest},
      {"empty span", [](LocalManifest& m) { m.captureSpans = {{span(3, 3)}}; }, Case::invalidManifest},
      {"negative span start", [](LocalManifest& m) { m.captureSpans = {{span(-0.0005, 3)}}; }, Case::invalidManifest},
      {"span with bad zone", [](LocalManifest& m) { m.captureSpans = {{{0, 3, "2026-03-01T08:15:30Z", "Nowhere"}}}; }, Case::invalidManifest},
      {"span with bad time", [](LocalManifest& m) { m.captureSpans = {{{0, 3, "08:15", "UTC"}}}; }, Case::invalidManifest},
  };
  for (const auto& row : rows) {
    LocalManifest m = manifest({5, 5});
    row.change(m);
    EXPECT_EQ(errorOf([&] { validate(m); }), row.expected) << row.name;
  }
}

TEST(MergeManifest, RevisionRules) {
  LocalManifest stored3 = manifest({5, 5, 5, 5, 5}, false, 3);
  LocalManifest older2 = manifest({5, 5, 5, 5}, false, 2);
  // An open manifest with a lower revision that agrees with the stored one is dropped without an
  // error, so a late delivery cannot roll the recording back from five segments to four.
  EXPECT_EQ(mergeManifest(older2, stored3), stored3);
  EXPECT_EQ(mergeManifest(older2, std::nullopt), older2);

  // A higher revision may add segments and finalize, as long as the five already stored stay the
  // same.
  LocalManifest newer4 = manifest({5, 5, 5, 5, 5, 5}, true, 4);
  EXPECT_EQ(mergeManifest(newer4, stored3), newer4);

  LocalManifest finalized3 = manifest({5, 5, 5, 5, 5}, true, 3);
  // Once the stored manifest is finalized, a higher revision with different content is a conflict;
  // only the identical manifest is still accepted.
  EXPECT_EQ(errorOf([&] { mergeManifest(newer4, finalized3); }), Case::conflictingManifest);
  EXPECT_EQ(mergeManifest(finalized3, finalized3), finalized3);

  // Revision 5 is newer and longer, yet it rewrites segment 2, which is already stored, so it
  // conflicts.
  LocalManifest changedDigest = manifest({5, 5, 5, 5, 5, 5}, false, 5);
  changedDigest.segments[2].sha256 = std::string(64, 'b');
  EXPECT_EQ(errorOf([&] { mergeManifest(changedDigest, stored3); }), Case::conflictingManifest);

  // Unlike the older open manifest above, an older finalized one is not quietly dropped: it claims
  // the recording ended after two segments while five are held.
  LocalManifest olderFinalized = manifest({5, 5}, true, 2);
  EXPECT_EQ(errorOf([&] { mergeManifest(olderFinalized, stored3); }), Case::conflictingManifest);

  // Both have revision 3, but an empty span list is not equal to an absent one, and the same
  // revision must not carry two contents.
  LocalManifest withEmptySpans = stored3;
  withEmptySpans.captureSpans = std::vector<LocalCaptureSpan>{};
  EXPECT_EQ(errorOf([&] { mergeManifest(withEmptySpans, stored3); }), Case::conflictingManifest);

  LocalManifest otherZone = newer4;
  otherZone.timeZoneIdentifier.reset();
  EXPECT_EQ(errorOf([&] { mergeManifest(otherZone, stored3); }), Case::conflictingManifest);

  // The incoming manifest is validated as part of the merge, and that error is reported as it is,
  // not as a conflict.
  LocalManifest invalid = newer4;
  invalid.protocolVersion = 4;
  EXPECT_EQ(errorOf([&] { mergeManifest(invalid, stored3); }), Case::invalidManifest);
}

TEST(Receipts, MustMatchWhatTheyCover) {
  LocalManifest m = manifest({5, 5});
  LocalSegmentReceipt segmentReceipt{m.id, 1, m.segments[1].sha256, m.segments[1].byteCount, "2026-03-01T09:00:00Z", {}};
  EXPECT_FALSE(errorOf([&] { validate(segmentReceipt, m.segments[1], m.id); }));
  auto wrongSize = segmentReceipt;
  wrongSize.byteCount = 999;
  EXPECT_EQ(errorOf([&] { validate(wrongSize, m.segments[1], m.id); }), Case::invalidReceipt);
  // Segments 0 and 1 share digest and size, so the index alone makes this receipt wrong.
  EXPECT_EQ(errorOf([&] { validate(segmentReceipt, m.segments[0], m.id); }), Case::invalidReceipt);

  LocalRecordingReceipt receipt{m.id, manifestDigest(m), "2026-03-01T09:00:00.000Z"};
  EXPECT_FALSE(errorOf([&] { validate(receipt, m); }));
  auto open = m;
  open.finalized = false;
  // The digest is taken from the open manifest itself and therefore matches; the refusal comes
  // from the manifest not being finalized.
  EXPECT_EQ(errorOf([&] { validate(LocalRecordingReceipt{m.id, manifestDigest(open), receipt.receivedAt}, open); }),
            Case::invalidReceipt);
  auto stale = receipt;
  // The other manifest has the same id, so the digest is the only mismatch.
  stale.manifestSha256 = manifestDigest(manifest({5, 5, 1}));
  EXPECT_EQ(errorOf([&] { validate(stale, m); }), Case::invalidReceipt);
  auto broken = m;
  broken.protocolVersion = 1;
  // The receipt's digest no longer fits this manifest either, but the manifest is checked first
  // and its error wins.
  EXPECT_EQ(errorOf([&] { validate(receipt, broken); }), Case::invalidManifest);
}

TEST(ManifestDigest, CanonicalBytesAreExact) {
  LocalManifest m;
  m.id = "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10";
  m.recordedAt = "2026-03-01T08:15:30.250Z";
  m.durationSeconds = 312.47;
  m.finalized = true;
  m.revision = 2;
  m.timeZoneIdentifier = "Asia/Shanghai";
  m.segments = {{0, "segment-0000.m4a", std::string(63, '0') + "1", 12.5, 75000, 24000.0, "aac-lc"},
                {1, "segment-0001.m4a", std::string(62, '0') + "ff", 299.97, 1800000, 24000.0, "aac-lc"}};
  m.captureSpans = {{{0.0, 312.47, "2026-03-01T08:15:30.250Z", "Asia/Shanghai"}}};
  // Keys are sorted, there is no white space, whole numbers lose their fraction (24000.0 becomes
  // 24000) and "/" is written as "\/", which the raw literals hold as two characters. A change to
  // any of these bytes changes the digest, and receipts issued earlier would stop matching their
  // manifests.
  const std::string expected =
      R"({"captureSpans":[{"mediaEnd":312.47,"mediaStart":0,"startedAt":"2026-03-01T08:15:30.250Z",)"
      R"("timeZoneIdentifier":"Asia\/Shanghai"}],"durationSeconds":312.47,"finalized":true,)"
      R"("id":"5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10","interrupted":false,"protocolVersion":3,)"
      R"("recordedAt":"2026-03-01T08:15:30.250Z","revision":2,"segments":[{"byteCount":75000,)"
      R"("durationSeconds":12.5,"encoding":"aac-lc","filename":"segment-0000.m4a","index":0,)"
      R"("sampleRate":24000,"sha256":"0000000000000000000000000000000000000000000000000000000000000001"},)"
      R"({"byteCount":1800000,"durationSeconds":299.97,"encoding":"aac-lc","filename":"segment-0001.m4a",)"
      R"("index":1,"sampleRate":24000,"sha256":"00000000000000000000000000000000000000000000000000000000000000ff"}],)"
      R"("timeZoneIdentifier":"Asia\/Shanghai"})";
  // Comparing the text before the digest shows where the bytes differ; a digest mismatch alone
  // would not.
  EXPECT_EQ(writeJson(m.toJson()), expected);
  // Digest of the bytes above, computed independently (Python hashlib).
  EXPECT_EQ(manifestDigest(m), "d1597c3042e5fe154689f9508b876b66cd2c189ab3e3921054ff08c795687001");
  // Reading back must turn the bare 0 and 24000 into doubles again for the manifests to be equal.
  EXPECT_EQ(LocalManifest::fromJson(parseJson(expected)), m);
}

TEST(RecordJson, OptionalFieldsAreOmittedAndRequiredOnesEnforced) {
  LocalManifest m = manifest({5});
  m.timeZoneIdentifier.reset();
  auto j = m.toJson();
  EXPECT_FALSE(j.contains("timeZoneIdentifier"));
  EXPECT_FALSE(j.contains("captureSpans"));
  auto missing = j;
  missing.erase("finalized");
  EXPECT_THROW(LocalManifest::fromJson(missing), JsonDecodingError);
  // A number sent as text is refused, not converted.
  auto wrongType = j;
  wrongType["segments"][0]["index"] = "0";
  EXPECT_THROW(LocalManifest::fromJson(wrongType), JsonDecodingError);
  // An explicit null counts as an absent optional field, and unknown keys are ignored, so a sender
  // may add fields without breaking this reader.
  auto withNull = j;
  withNull["captureSpans"] = nullptr;
  withNull["unknown"] = 1;
  EXPECT_EQ(LocalManifest::fromJson(withNull), m);

  LocalSegmentReceipt receipt{m.id, 0, m.segments[0].sha256, 1000, "2026-03-01T09:00:00.000Z", "token"};
  EXPECT_EQ(LocalSegmentReceipt::fromJson(receipt.toJson()), receipt);
}

// Code that must tell the two manifest cases apart has to use errorCase(), since their text is the
// same.
TEST(IntegrityMessages, TwoManifestCasesShareOneMessage) {
  EXPECT_STREQ(LocalIntegrityError(Case::invalidManifest).what(), "录音信息不完整，已保留现有文件");
  EXPECT_STREQ(LocalIntegrityError(Case::conflictingManifest).what(), "录音信息不完整，已保留现有文件");
  EXPECT_STREQ(LocalIntegrityError(Case::invalidSegment).what(), "录音校验失败，请重新同步");
  EXPECT_STREQ(LocalIntegrityError(Case::invalidReceipt).what(), "尚未确认手机保存，手表录音已保留");
  EXPECT_STREQ(LocalIntegrityError(Case::deleted).what(), "此录音已删除");
}

}  // namespace
}  // namespace sonvella
