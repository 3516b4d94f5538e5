#pragma once
// Maps a recording's capture spans from media time onto local calendar days, each span in its
// own IANA time zone, cut at local midnight.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording-library/records.h"

namespace sonvella {

// One piece of a recording that falls within one local calendar day.
struct LocalDailySlice {
  std::string recordingID;
  std::string day;  // "yyyy-MM-dd" in timeZoneIdentifier
  double mediaStart = 0;
  double mediaEnd = 0;
  std::string wallStart;  // formatTimestamp form
  std::string wallEnd;
  std::string timeZoneIdentifier;

  bool operator==(const LocalDailySlice&) const = default;
  nlohmann::json toJson() const;
  static LocalDailySlice fromJson(const nlohmann::json& j);
};

struct LocalDayCoverage {
  std::vector<LocalDailySlice> slices;  // span order, then time order
  bool mappingComplete = false;         // unmappedDurationSeconds < 0.01
  double unmappedDurationSeconds = 0;   // audio time outside every span, never negative

  bool operator==(const LocalDayCoverage&) const = default;
  nlohmann::json toJson() const;
  static LocalDayCoverage fromJson(const nlohmann::json& j);
};

// True for a real Gregorian date written exactly "yyyy-MM-dd" (so 2026-02-30, 2026-1-05,
// 2026/01/05 and 20260105 are all false).
bool isValidDay(std::string_view day);

// The day coverage of a manifest; with `day` only that day's slices, while the unmapped time
// still describes the whole recording. Throws LocalIntegrityError: the manifest's own
// validation errors, or invalidManifest for a malformed day or a span that cannot be placed.
LocalDayCoverage dayCoverage(const LocalManifest& manifest, const std::optional<std::string>& day = std::nullopt);

// The same without validating the manifest first, for callers that just validated it.
LocalDayCoverage dayCoverageOfValidManifest(const LocalManifest& manifest, const std::optional<std::string>& day);

}  // namespace sonvella
