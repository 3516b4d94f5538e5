#include "cloud-archive/segment_faults.h"

#include "cloud-archive/archive_transport.h"
#include "platform/cloud/cloud_database.h"
#include "recording-library/records.h"

namespace sonvella {

std::optional<SegmentFault> segmentFault(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const cloud::CloudError& e) {
    if (e.kind() == cloud::CloudErrorKind::unknownItem) return SegmentFault::missing;
    // The asset's bytes failed the client's own checks (size, transfer).
    if (e.kind() == cloud::CloudErrorKind::invalidResponse) return SegmentFault::damaged;
  } catch (const ArchiveError& e) {
    if (e.errorCase() == ArchiveError::Case::cloudCopyMissing) return SegmentFault::missing;
    if (e.errorCase() == ArchiveError::Case::invalidCloudData) return SegmentFault::damaged;
  } catch (const LocalIntegrityError& e) {
    // Intake found the bytes are not the segment's.
    if (e.errorCase() == LocalIntegrityError::Case::invalidSegment) return SegmentFault::damaged;
  } catch (...) {
    // Any other error is not one segment's fault; the caller passes it on as it stands.
  }
  return std::nullopt;
}

namespace {

// "2、3、4" for the segments of one fault, by their number in the recording; the first few only.
std::string numbers(const std::vector<ArchiveSegmentsError::Segment>& segments, SegmentFault fault) {
  constexpr int kNamed = 6;
  std::string text;
  int count = 0;
  for (const auto& segment : segments) {
    if (segment.fault != fault) continue;
    if (count < kNamed) text += (count ? "、" : "") + std::to_string(segment.index + 1);
    ++count;
  }
  if (count > kNamed) text += " 等 " + std::to_string(count);
  return text;
}

}  // namespace

ArchiveSegmentsError::ArchiveSegmentsError(std::vector<Segment> segments) : segments_(std::move(segments)) {
  std::string missing = numbers(segments_, SegmentFault::missing);
  std::string damaged = numbers(segments_, SegmentFault::damaged);
  if (!missing.empty()) text_ = "云端缺少第 " + missing + " 段";
  if (!damaged.empty()) text_ += (text_.empty() ? "" : "；") + std::string("云端的第 ") + damaged + " 段已损坏";
}

std::string ArchiveSegmentsError::detail() const {
  std::string text;
  for (const auto& segment : segments_) {
    if (!text.empty()) text += "; ";
    text += "segment " + std::to_string(segment.index) +
            (segment.fault == SegmentFault::missing ? " missing: " : " damaged: ") + segment.detail;
  }
  return text;
}

}  // namespace sonvella
