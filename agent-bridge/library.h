#pragma once
// A read-only view of the library folder that the desktop app writes. Nothing here writes to
// the library: broken entries are reported or skipped, never repaired.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent-bridge/access.h"
#include "agent-bridge/recordings.h"
#include "recording-library/phone_store.h"

namespace sonvella {

class BridgeLibrary {
 public:
  explicit BridgeLibrary(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // The index entry of a recording. missingRecording for a tombstone or an unreadable or
  // invalid entry, unsafePath for a symbolic link, an oversized file or an escaping path,
  // invalidAudio when the entry names another recording.
  LocalPhoneRecording entry(std::string_view recordingID) const;

  // Summaries of every readable recording with a manifest that the scope allows, newest first.
  std::vector<BridgeRecordingSummary> summaries(const BridgeAccessScope& scope) const;

  // The manifest of every readable recording that has one, in no particular order.
  std::vector<LocalManifest> manifests() const;

  // One recording with every present segment file verified by size and SHA-256 (hashed on all
  // cores), without dayCoverage. incompleteRecording when released or without a manifest,
  // invalidAudio for a damaged file, missingRecording when deleted meanwhile.
  BridgeRecording record(std::string_view recordingID) const;

  // The summary of an entry that has a manifest.
  static BridgeRecordingSummary summary(const LocalPhoneRecording& entry);

  bool hasTombstone(const std::string& normalizedID) const;

 private:
  // `make` of every readable entry with a manifest that the scope allows and no tombstone hides.
  template <class Result, class Make>
  std::vector<Result> readLiveEntries(const BridgeAccessScope& scope, Make make) const;

  std::filesystem::path root_;
};

}  // namespace sonvella
