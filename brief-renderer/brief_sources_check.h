#pragma once
// The brief's sources check: every source of a statement names a recording of the document and
// lies in audio that was processed and selected, so the page never cites what nobody heard.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "brief-renderer/brief_document.h"

namespace sonvella::BriefRenderer {

// Slack for the ends of ranges, which agents add up themselves in floating point seconds.
inline constexpr double kRangeSlack = 0.01;

// A recording's selected and processed ranges after the defaults for absent lists are applied.
struct RecordingRanges {
  std::vector<AudioRange> selected;
  std::vector<AudioRange> processed;
};

// In ranges that are ordered and disjoint (each starts at or after the previous end), the last one
// that starts at or before `seconds`, or null.
const AudioRange* lastStartingAtOrBefore(const std::vector<AudioRange>& ranges, double seconds);

class BriefSourcesCheck {
 public:
  // `ranges` holds each recording's resolved ranges in the document's order; both must outlive
  // the check.
  BriefSourcesCheck(const Document& document, const std::vector<RecordingRanges>& ranges);

  // Throws RenderError::invalid with the message of the first rule the source breaks.
  void check(const Source& source) const;

 private:
  const Document& document_;
  const std::vector<RecordingRanges>& ranges_;
  std::unordered_map<std::string, size_t> byID_;  // lower-case recording ID to its index
};

}  // namespace sonvella::BriefRenderer
