#include "recording-library/recording_summary.h"

namespace sonvella {

LocalRecordingSummary summarize(const LocalPhoneRecording& record) {
  LocalRecordingSummary s;
  s.id = record.id;
  s.customTitle = record.customTitle;
  s.indexRecoveryPending = record.indexRecoveryPending == true;
  if (const auto& manifest = record.manifest) {
    s.hasManifest = true;
    s.recordedAt = manifest->recordedAt;
    s.timeZoneIdentifier = manifest->timeZoneIdentifier;
    s.finalized = manifest->finalized;
    s.interrupted = manifest->interrupted;
    s.segmentCount = static_cast<std::int64_t>(manifest->segments.size());
    for (size_t p = 0; p < manifest->segments.size(); ++p)
      if (!record.received.count(manifest->segments[p].index)) s.missingSegments.push_back(static_cast<std::int64_t>(p));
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

const std::string& listingKey(const LocalRecordingSummary& s) { return s.hasManifest ? s.recordedAt : s.updatedAt; }

}  // namespace sonvella
