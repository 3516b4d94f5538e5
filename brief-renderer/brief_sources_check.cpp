/*
 * Decides whether one citation points at audio the brief may use. The constructor maps lower-case
 * recording IDs to indexes, and check uses the found index for both the document's recordings and
 * the resolved ranges, so the two lists must have the same order. Position bounds are tested
 * before the range lookups, which need ordered ranges.
 */
#include "brief-renderer/brief_sources_check.h"

#include <algorithm>
#include <cmath>

#include "foundation/uuid.h"

namespace sonvella::BriefRenderer {
namespace {

// True when some range starts at or before `start`, ends after it and reaches `end` (with slack).
bool coveredBy(const std::vector<AudioRange>& ranges, double start, double end) {
  const AudioRange* range = lastStartingAtOrBefore(ranges, start);
  // The start gets no slack: in the range 0–100 a source at 100 is refused, while one from 90 to
  // 100.005 passes because 100.01 >= 100.005.
  return range && range->endSeconds > start && range->endSeconds + kRangeSlack >= end;
}

}  // namespace

const AudioRange* lastStartingAtOrBefore(const std::vector<AudioRange>& ranges, double seconds) {
  // Finds the first range that starts later and steps back one. For 0–100 and 200–400, 150 yields
  // 0–100, so callers must still test the end.
  auto after = std::upper_bound(ranges.begin(), ranges.end(), seconds,
                                [](double value, const AudioRange& r) { return value < r.startSeconds; });
  return after == ranges.begin() ? nullptr : &*(after - 1);
}

BriefSourcesCheck::BriefSourcesCheck(const Document& document, const std::vector<RecordingRanges>& ranges)
    : document_(document), ranges_(ranges) {
  byID_.reserve(document.recordings.size());
  for (size_t i = 0; i < document.recordings.size(); ++i) byID_.emplace(toLowerASCII(document.recordings[i].id), i);
}

void BriefSourcesCheck::check(const Source& source) const {
  auto found = byID_.find(toLowerASCII(source.recordingID));
  if (found == byID_.end()) throw RenderError::invalid("引用了材料包之外的录音");
  const Recording& r = document_.recordings[found->second];
  if (!std::isfinite(source.startSeconds) || source.startSeconds < 0 || !(source.startSeconds < r.durationSeconds))
    throw RenderError::invalid("引用位置越界");
  if (source.endSeconds && (!std::isfinite(*source.endSeconds) || !(*source.endSeconds > source.startSeconds) ||
                            *source.endSeconds > r.durationSeconds + kRangeSlack))
    throw RenderError::invalid("引用结束位置越界");
  // A source without an end is treated as a single point.
  double end = source.endSeconds.value_or(source.startSeconds);
  if (!coveredBy(ranges_[found->second].processed, source.startSeconds, end))
    throw RenderError::invalid("引用了尚未处理的录音范围");
  if (r.selectedRanges && !coveredBy(*r.selectedRanges, source.startSeconds, end))
    throw RenderError::invalid("引用不在所选日期范围内");
}

}  // namespace sonvella::BriefRenderer
