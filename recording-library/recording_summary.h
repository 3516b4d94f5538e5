#pragma once
// What a list of recordings shows of one library entry, without its segment lists and receipts.
// A library of 10,000 recordings listed as full entries holds every receipt in memory; the
// window needs only these few values, and whoever needs the whole entry loads it by id.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recording-library/phone_store.h"

namespace sonvella {

// One segment as the manifest declares it. Its digest and size name the segment's stored
// transcript; kept in binary, since a long library holds one per five minutes of audio.
struct LocalSummarySegment {
  std::array<std::uint8_t, 32> sha256{};
  std::int64_t byteCount = 0;
  double durationSeconds = 0;

  bool operator==(const LocalSummarySegment&) const = default;
};

struct LocalRecordingSummary {
  std::string id;  // as the entry holds it
  std::optional<std::string> customTitle;
  bool indexRecoveryPending = false;
  bool hasManifest = false;
  // The manifest's values; empty, false or 0 without a manifest.
  std::string recordedAt;
  std::optional<std::string> timeZoneIdentifier;
  bool finalized = false;
  bool interrupted = false;
  std::int64_t segmentCount = 0;
  double totalDuration = 0;  // as totalDuration() of the entry
  std::int64_t receivedCount = 0;
  // Positions in the manifest's segment list (each segment's index) of those not yet stored.
  std::vector<std::int64_t> missingSegments;
  // Every segment of the manifest, in its order.
  std::vector<LocalSummarySegment> segments;
  bool hasReceipt = false;
  bool localCopyReleased = false;
  std::int64_t generation = 0;
  std::string updatedAt;

  bool operator==(const LocalRecordingSummary&) const = default;
};

LocalRecordingSummary summarize(const LocalPhoneRecording& record);

// The same rule as for the entry it summarizes.
bool isCompleteLocally(const LocalRecordingSummary& summary);
// What listings sort by, newest first: the manifest's recordedAt, else updatedAt.
const std::string& listingKey(const LocalRecordingSummary& summary);

}  // namespace sonvella
