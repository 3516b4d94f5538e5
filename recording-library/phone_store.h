#pragma once
// The on-disk library of recordings: its index (recording_index.h) and the parts that work on it.
//
// Where things are: recording_index.h holds the index files, tombstones and quarantine;
// segment_intake.h the intake (acceptManifest, receiveSegment, confirmRecording,
// verifyStoredSegments); local_copy.h the release and restore of the local audio and the kept
// exports; recording_listing.h the listings and what the window's listing remembers (its file
// format is listing_memory.h). library_boundary.h says what may enter or be written over;
// audio_export.h is the export; display_texts.h the texts a person sees.
#include <filesystem>
#include <optional>
#include <utility>

#include "recording-library/local_copy.h"
#include "recording-library/recording_index.h"
#include "recording-library/recording_listing.h"
#include "recording-library/segment_intake.h"

namespace sonvella {

// The library: the index, with its parts reached through intake(), localCopy() and listing().
// The parts reach the index only through its members, never its lock.
class LocalPhoneStore : public RecordingIndex {
 public:
  explicit LocalPhoneStore(std::optional<std::filesystem::path> root = std::nullopt,
                           StoreAccess access = StoreAccess::readWrite)
      : RecordingIndex(std::move(root), access) {}

  const SegmentIntake& intake() const { return intake_; }
  const LocalCopy& localCopy() const { return localCopy_; }
  const RecordingListing& listing() const { return listing_; }

 private:
  SegmentIntake intake_{*this};
  LocalCopy localCopy_{*this};
  RecordingListing listing_{*this};
};

}  // namespace sonvella
