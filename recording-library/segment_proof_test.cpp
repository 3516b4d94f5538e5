/*
 * Makes one directory entry per table row, runs proveSegmentFile on each against a single shared
 * segment entry, and checks the reported state and whether a descriptor came back. A missing path
 * is tried last, since it must throw instead of yielding a state.
 */
#include "recording-library/segment_proof.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "foundation/digest.h"
#include "foundation/uuid.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace {

const std::string kBytes = "segment bytes as the phone sent them";

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
// closed before the proof opens the file.
void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Every kind of file a segment's name can stand for, through the one proof.
TEST(SegmentProof, ProvesOnlyARegularFileOfTheEntrysSizeAndDigest) {
  // A fresh folder per run keeps names free, as mkfifo and create_symlink fail on an existing
  // path.
  const fs::path dir = fs::temp_directory_path() / ("segment-proof-" + makeUUID());
  fs::create_directories(dir);
  const fs::path valid = dir / "valid.m4a";
  write(valid, kBytes);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    SegmentFileState expected;
  };
  const Case cases[] = {
      {"valid", [](const fs::path& f) { write(f, kBytes); }, SegmentFileState::intact},
      {"short", [](const fs::path& f) { write(f, kBytes.substr(1)); }, SegmentFileState::wrongSize},
      {"long", [](const fs::path& f) { write(f, kBytes + "!"); }, SegmentFileState::wrongSize},
      {"wrong digest",
       [](const fs::path& f) {
         std::string other = kBytes;
         // Changing one letter keeps all 36 bytes, so the size check passes and only the digest
         // can differ.
         other[0] = 'S';
         write(f, other);
       },
       SegmentFileState::wrongDigest},
      {"link", [&](const fs::path& f) { fs::create_symlink(valid, f); }, SegmentFileState::link},
      {"dangling link", [&](const fs::path& f) { fs::create_symlink(dir / "nowhere", f); }, SegmentFileState::link},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, SegmentFileState::otherKind},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, SegmentFileState::otherKind},
  };
  // Only byteCount and sha256 take part in the proof; the path passed in decides which file is
  // opened.
  LocalSegment segment;
  segment.filename = "segment.m4a";
  segment.byteCount = static_cast<std::int64_t>(kBytes.size());
  segment.sha256 = sha256Hex(kBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".segment");
    c.make(file);
    SegmentFileProof proof = proveSegmentFile(file, segment);
    EXPECT_EQ(proof.state, c.expected);
    EXPECT_EQ(static_cast<bool>(proof.fd), proof.intact());
    if (proof.intact()) {
      // The proven descriptor is handed back at the start of the file it hashed.
      std::string read(kBytes.size() + 1, '\0');
      // Asking for 37 bytes and getting 36 shows the offset was rewound; left at the end after
      // hashing, read would return 0.
      EXPECT_EQ(::read(proof.fd.get(), read.data(), read.size()), static_cast<ssize_t>(kBytes.size()));
    }
  }
  // A missing file is an error of reading, not a fault of the file.
  EXPECT_THROW(proveSegmentFile(dir / "missing", segment), fs::filesystem_error);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sonvella
