#pragma once
// Where files may come from and go to, so that no command can overwrite or move away what the
// library holds. The export and intake code call these; the command line and the app get them
// through those.
#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "recording-library/recording_index.h"

namespace sonvella {

// True when `path` (already resolved) is `folder` or lies below it, compared by components.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder);

// The real place an export to `destination` writes: links, "." and ".." resolved in every
// component that exists. Throws LocalStoreError: missingOutputFolder when the folder does not
// exist, destinationNotRegularFile when something other than a regular file (or a link to one)
// is already there, destinationInsideLibrary when it lies inside the library anywhere but the
// recording's own "exports" folder.
std::filesystem::path checkedExportDestination(const RecordingIndex& store, std::string_view recordingID,
                                               const std::filesystem::path& destination);

// What every library's "CACHEDIR.TAG" says, which tells a library folder from any other.
inline constexpr const char* kLibraryMarker = "# This file is a cache directory tag created by Sonvella.";
// Whether `folder` is the root of a library (it holds the marker).
bool isLibraryFolder(const std::filesystem::path& folder);


// Refuses (sourceInsideLibrary) an intake source that is part of a library: its resolved path
// lies inside this library outside "incoming" (where the archive downloads and the phone
// simulator records), or inside any other library, or `opened` (the fstat of the source as
// opened) is a stored file of this library reached through another hard link.
void checkIntakeSource(const RecordingIndex& store, const std::filesystem::path& source, const struct stat& opened);

}  // namespace sonvella
