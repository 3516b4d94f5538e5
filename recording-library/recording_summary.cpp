/*
 * Reduces a full library entry to the few values a listing needs. summarize copies them out once,
 * and the completeness test and the sort key then work from the summary alone, so the entry can be
 * dropped.
 */
#include "recording-library/recording_summary.h"

namespace sonvella {
namespace {

// The manifest's digests are validated lower-case hex; anything else leaves zeros.
std::array<std::uint8_t, 32> digestBytes(const std::string& hex) {
  std::array<std::uint8_t, 32> bytes{};
  if (hex.size() != 64) return bytes;
  // Setting bit 0x20 folds upper case into lower, so 'F' and 'f' both give 15. The pair "4f"
  // becomes 4 << 4 | 15, which is 79.
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return bytes;
}

}  // namespace

LocalRecordingSummary summarize(const LocalPhoneRecording& record) {
  LocalRecordingSummary s;
  s.id = record.id;
  s.customTitle = record.customTitle;
  // The stored flag is optional; comparing with true makes an absent flag count as false.
  s.indexRecoveryPending = record.indexRecoveryPending == true;
  if (const auto& manifest = record.manifest) {
    s.hasManifest = true;
    s.recordedAt = manifest->recordedAt;
    s.timeZoneIdentifier = manifest->timeZoneIdentifier;
    s.finalized = manifest->finalized;
    s.interrupted = manifest->interrupted;
    s.segmentCount = static_cast<std::int64_t>(manifest->segments.size());
    s.segments.reserve(manifest->segments.size());
    for (size_t p = 0; p < manifest->segments.size(); ++p) {
      const LocalSegment& segment = manifest->segments[p];
      // Presence is looked up by the segment's index, but its position is recorded. In a validated
      // manifest the two are equal.
      if (!record.received.count(segment.index)) s.missingSegments.push_back(static_cast<std::int64_t>(p));
      s.segments.push_back({digestBytes(segment.sha256), segment.byteCount, segment.durationSeconds});
    }
  }
  s.totalDuration = totalDuration(record);
  s.receivedCount = static_cast<std::int64_t>(record.received.size());
  s.hasReceipt = record.receipt.has_value();
  s.localCopyReleased = record.localCopyReleased == true;
  s.generation = record.generation;
  s.updatedAt = record.updatedAt;
  return s;
}

bool isCompleteLocally(const LocalRecordingSummary& s) {
  return s.hasManifest && s.finalized && s.hasReceipt && !s.localCopyReleased;
}

// The reference points into s, so it must not outlive the summary.
const std::string& listingKey(const LocalRecordingSummary& s) { return s.hasManifest ? s.recordedAt : s.updatedAt; }

}  // namespace sonvella
