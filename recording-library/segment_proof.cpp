#include "recording-library/segment_proof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/digest.h"

namespace sonvella {
namespace fs = std::filesystem;

SegmentFileState checkSegmentFile(const struct stat& opened, const LocalSegment& segment, std::string_view sha256) {
  if (!S_ISREG(opened.st_mode)) return SegmentFileState::otherKind;
  if (opened.st_size != segment.byteCount) return SegmentFileState::wrongSize;
  if (sha256 != segment.sha256) return SegmentFileState::wrongDigest;
  return SegmentFileState::intact;
}

SegmentFileProof proveSegmentFile(const fs::path& file, const LocalSegment& segment, std::span<unsigned char> buffer) {
  SegmentFileProof proof;
  try {
    proof.fd = files::openFile(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  } catch (const fs::filesystem_error& error) {
    // A symbolic link, dangling or not, is the file's fault, not a reading error.
    if (error.code().value() != ELOOP) throw;
    proof.state = SegmentFileState::link;
    return proof;
  }
  const struct stat opened = files::statOf(proof.fd.get(), file);
  // Only a file of the right kind and size is read: a digest cannot match otherwise.
  proof.state = checkSegmentFile(opened, segment, segment.sha256);
  if (proof.intact()) {
    const std::string digest = buffer.empty() ? sha256DescriptorHex(proof.fd.get(), file)
                                              : sha256DescriptorHex(proof.fd.get(), file, buffer);
    proof.state = checkSegmentFile(opened, segment, digest);
  }
  if (!proof.intact()) {
    proof.fd.reset();
    return proof;
  }
  if (::lseek(proof.fd.get(), 0, SEEK_SET) != 0) files::throwErrno("cannot read", file, errno);
  return proof;
}

}  // namespace sonvella
