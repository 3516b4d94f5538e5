#pragma once
// The largest recording the library holds, in one place for intake and for every reader. Intake
// refuses a recording beyond these, so every index file it writes is one the agent side reads.
#include <cstdint>

#include "recording-library/records.h"

namespace sonvella {

// "record.json": the largest index file a reader takes in.
inline constexpr std::uintmax_t kMaxIndexFileBytes = 8u << 20;
// Segments of one recording: two weeks of five-minute segments.
inline constexpr std::int64_t kMaxSegmentCount = 4096;
// The manifest's canonical JSON. With one received entry, receipt and repair token per segment
// (under 600 bytes together) the index stays well below kMaxIndexFileBytes.
inline constexpr std::uintmax_t kMaxManifestBytes = 2u << 20;

// LocalStoreError recordingTooLarge when the manifest lists more than kMaxSegmentCount segments
// or its canonical JSON is larger than kMaxManifestBytes.
void checkRecordingSize(const LocalManifest& manifest);

}  // namespace sonvella
