#pragma once
// Audio export: chosen stretches of a recording's segment files written, in one streaming pass,
// as a single AAC file that appears at its destination atomically or not at all.
#include <exception>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "recording-library/phone_store.h"
#include "recording-library/records.h"

namespace sonvella {

// Audio reading and export errors; what() is the fixed Chinese message.
class LocalAudioError : public std::exception {
 public:
  enum class Case { invalidAudio, exportFailed };
  explicit LocalAudioError(Case c) : case_(c) {}
  Case errorCase() const { return case_; }
  const char* what() const noexcept override;

 private:
  Case case_;
};

// TaskCancellation when `stop` is requested, the id is not a UUID or the recording has a tombstone.
void checkStillPresent(const LocalPhoneStore& store, std::string_view id, const std::stop_token& stop = {});

// The name of the app's own export of a recording in its "exports" folder, a cache that release
// and deletion may remove; every other file there is the user's.
std::string exportCacheFilename(const LocalManifest& manifest, std::string_view recordingID);

// Writes the ranges of the recording as one AAC file at `destination`, atomically, encoding
// stretches of it on every usable core. `progress` gets the fraction done after every buffer, one
// call at a time but from the export's threads, and may throw TaskCancellation to stop the export.
void exportAudio(const LocalManifest& manifest, const std::filesystem::path& recordingFolder,
                 const std::vector<LocalTimeRange>& ranges, const std::filesystem::path& destination,
                 const std::function<void(double)>& progress, const LocalPhoneStore& store,
                 std::string_view recordingID, std::stop_token stop = {});

}  // namespace sonvella
