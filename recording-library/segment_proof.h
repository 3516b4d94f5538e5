#pragma once
// Proving a segment file against its manifest entry: the one check behind intake, the agent's
// reading of a recording and playback.
#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string_view>

#include "foundation/files.h"
#include "recording-library/records.h"

namespace sonvella {

// What a segment file was found to be.
enum class SegmentFileState { intact, link, otherKind, wrongSize, wrongDigest };

struct SegmentFileProof {
  SegmentFileState state = SegmentFileState::otherKind;
  // The descriptor that was checked and hashed, at the start of the file; open only when intact.
  files::UniqueFd fd;
  bool intact() const { return state == SegmentFileState::intact; }
};

// Opens `file` without following a final symbolic link and without waiting on a named pipe, and
// proves through that one descriptor a regular file of the segment's size and SHA-256. The
// file's own faults are the state; an error while opening or reading (a missing file among
// them) is thrown as filesystem_error. `buffer` is the hashing buffer of callers that prove
// many files on one thread (empty: one is allocated).
SegmentFileProof proveSegmentFile(const std::filesystem::path& file, const LocalSegment& segment,
                                  std::span<unsigned char> buffer = {});

// The same checks for a file opened and hashed already (`opened` from fstat of its descriptor,
// `sha256` its digest), which intake takes before it knows which segment the bytes are meant to be.
SegmentFileState checkSegmentFile(const struct stat& opened, const LocalSegment& segment, std::string_view sha256);

}  // namespace sonvella
