#pragma once
// Receiving isolates segments: a cloud segment that is missing or damaged ends that segment only,
// the recording's other segments are still taken in, and the recording is then reported with the
// segments it lacks and why.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace sonvella {

enum class SegmentFault { missing, damaged };

// The fault an error met while taking in one cloud segment amounts to, or nullopt when the error
// is not that segment's (network, sign-in, the disk, cancellation, the recording itself).
std::optional<SegmentFault> segmentFault(std::exception_ptr error);

// One recording whose other segments arrived while these did not. what() is the Chinese reason,
// naming each segment by its number in the recording ("云端缺少第 2 段", "云端的第 3、4 段已损坏").
class ArchiveSegmentsError : public std::exception {
 public:
  struct Segment {
    std::int64_t index = 0;
    SegmentFault fault = SegmentFault::missing;
    std::string detail;  // English, the error met
  };
  explicit ArchiveSegmentsError(std::vector<Segment> segments);
  const std::vector<Segment>& segments() const { return segments_; }
  const char* what() const noexcept override { return text_.c_str(); }
  // One line per segment, in English, for --verbose and the app's log.
  std::string detail() const;

 private:
  std::vector<Segment> segments_;
  std::string text_;
};

}  // namespace sonvella
