/*
 * Turns a listing memory into one self-checking byte string and back. Encoding appends fixed-size
 * values and length-prefixed texts in a set order, then a hex SHA-256 of everything before it.
 * Decoding checks that digest, the magic, the version and the library folder before it reads
 * entries through a Reader whose failure is sticky, so one check at the end covers them. The
 * writing and reading functions mirror each other field by field; a layout change needs both sides
 * and a new version number.
 */
#include "recording-library/listing_memory.h"

#include <algorithm>
#include <cstring>

#include "foundation/digest.h"

namespace sonvella {

namespace {

constexpr char kMagic[4] = {'S', 'V', 'L', 'M'};
constexpr std::uint32_t kVersion = 2;
constexpr size_t kDigestSize = 64;  // hex

// The eight values fill the byte that stores them. hasCustomTitle and hasTimeZone also tell the
// reader whether an optional text follows; an absent one takes no bytes.
enum Flag : std::uint8_t {
  hasCustomTitle = 1,
  indexRecoveryPending = 2,
  hasManifest = 4,
  hasTimeZone = 8,
  finalized = 16,
  interrupted = 32,
  hasReceipt = 64,
  localCopyReleased = 128,
};

// Copies the value's memory as it is: the byte order is the machine's own, and T must be trivially
// copyable.
template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void putText(std::string& out, std::string_view text) {
  put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads the encoded form; every read checks the bounds, and a failed one poisons the rest.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return at_ == bytes_.size(); }
  size_t left() const { return bytes_.size() - at_; }

  template <class T>
  T get() {
    T value{};
    if (!take(sizeof(T))) return value;
    std::memcpy(&value, bytes_.data() + at_ - sizeof(T), sizeof(T));
    return value;
  }
  std::string text() {
    auto size = get<std::uint32_t>();
    if (!take(size)) return {};
    return std::string(bytes_.substr(at_ - size, size));
  }

 private:
  bool take(size_t size) {
    // Compares with what is left instead of adding to at_, which a huge size could overflow. With
    // 10 bytes and at_ at 8, a size of 4 exceeds the remaining 2: at_ stays at 8 and later reads
    // fail too.
    if (!ok_ || size > bytes_.size() - at_) {
      ok_ = false;
      return false;
    }
    at_ += size;
    return true;
  }
  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

void putSummary(std::string& out, const LocalRecordingSummary& s) {
  putText(out, s.id);
  std::uint8_t flags = (s.customTitle ? hasCustomTitle : 0) | (s.indexRecoveryPending ? indexRecoveryPending : 0) |
                       (s.hasManifest ? hasManifest : 0) | (s.timeZoneIdentifier ? hasTimeZone : 0) |
                       (s.finalized ? finalized : 0) | (s.interrupted ? interrupted : 0) |
                       (s.hasReceipt ? hasReceipt : 0) | (s.localCopyReleased ? localCopyReleased : 0);
  put(out, flags);
  if (s.customTitle) putText(out, *s.customTitle);
  putText(out, s.recordedAt);
  if (s.timeZoneIdentifier) putText(out, *s.timeZoneIdentifier);
  put(out, s.segmentCount);
  put(out, s.totalDuration);
  put(out, s.receivedCount);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(s.missingSegments.size()));
  for (std::int64_t index : s.missingSegments) put(out, index);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(s.segments.size()));
  for (const LocalSummarySegment& segment : s.segments) {
    out.append(reinterpret_cast<const char*>(segment.sha256.data()), segment.sha256.size());
    put(out, segment.byteCount);
    put(out, segment.durationSeconds);
  }
  put(out, s.generation);
  putText(out, s.updatedAt);
}

LocalRecordingSummary getSummary(Reader& in) {
  LocalRecordingSummary s;
  s.id = in.text();
  auto flags = in.get<std::uint8_t>();
  if (flags & hasCustomTitle) s.customTitle = in.text();
  s.indexRecoveryPending = flags & indexRecoveryPending;
  s.hasManifest = flags & hasManifest;
  s.finalized = flags & finalized;
  s.interrupted = flags & interrupted;
  s.hasReceipt = flags & hasReceipt;
  s.localCopyReleased = flags & localCopyReleased;
  s.recordedAt = in.text();
  if (flags & hasTimeZone) s.timeZoneIdentifier = in.text();
  s.segmentCount = in.get<std::int64_t>();
  s.totalDuration = in.get<double>();
  s.receivedCount = in.get<std::int64_t>();
  const auto missing = in.get<std::uint32_t>();
  // The count comes from the file, so the reservation is capped by what the remaining bytes can
  // hold: a count of 1,000,000 with 80 bytes left reserves 10. The loop stops after the first
  // failed read.
  s.missingSegments.reserve(std::min<size_t>(missing, in.left() / sizeof(std::int64_t)));
  for (std::uint32_t i = 0; i < missing && in.ok(); ++i) s.missingSegments.push_back(in.get<std::int64_t>());
  const auto segments = in.get<std::uint32_t>();
  s.segments.reserve(std::min<size_t>(segments, in.left() / sizeof(LocalSummarySegment)));
  for (std::uint32_t i = 0; i < segments && in.ok(); ++i) {
    LocalSummarySegment segment;
    segment.sha256 = in.get<std::array<std::uint8_t, 32>>();
    segment.byteCount = in.get<std::int64_t>();
    segment.durationSeconds = in.get<double>();
    s.segments.push_back(segment);
  }
  s.generation = in.get<std::int64_t>();
  s.updatedAt = in.text();
  return s;
}

}  // namespace

std::string encodeListingMemory(const LocalListingMemory& memory, std::uint64_t rootDevice, std::uint64_t rootInode) {
  std::string out;
  out.reserve(64 + memory.entries.size() * 200);
  out.append(kMagic, sizeof kMagic);
  put(out, kVersion);
  put(out, rootDevice);
  put(out, rootInode);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(memory.entries.size()));
  for (const auto& [name, entry] : memory.entries) {
    putText(out, name);
    const files::FileIdentity& id = entry.identity;
    put(out, id.device);
    put(out, id.inode);
    put(out, id.size);
    put(out, id.modifiedNs);
    put(out, id.changedNs);
    // The summary must not be null here. The memory's changed mark and settleTime are not written,
    // so a decoded memory has their defaults.
    putSummary(out, *entry.summary);
  }
  out += sha256Hex(out);
  return out;
}

std::optional<LocalListingMemory> decodeListingMemory(std::string_view bytes, std::uint64_t rootDevice,
                                                      std::uint64_t rootInode) {
  // At least 68 bytes, 4 of magic and 64 of digest: with fewer than 64 the subtraction below would
  // wrap, and with fewer than 68 the magic comparison would read past the body.
  if (bytes.size() < sizeof kMagic + kDigestSize) return std::nullopt;
  std::string_view body = bytes.substr(0, bytes.size() - kDigestSize);
  if (sha256Hex(body) != bytes.substr(body.size())) return std::nullopt;
  if (std::memcmp(body.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  Reader in(body.substr(sizeof kMagic));
  if (in.get<std::uint32_t>() != kVersion) return std::nullopt;
  if (in.get<std::uint64_t>() != rootDevice || in.get<std::uint64_t>() != rootInode) return std::nullopt;
  auto count = in.get<std::uint32_t>();
  LocalListingMemory memory;
  // An encoded entry with empty texts and lists takes 97 bytes (4 for the name, 40 of identity, 53
  // of summary), so dividing by 64 never caps below a count the bytes can really hold.
  memory.entries.reserve(std::min<size_t>(count, in.left() / 64));
  for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
    std::string name = in.text();
    LocalListingMemory::Entry entry;
    entry.identity.device = in.get<std::uint64_t>();
    entry.identity.inode = in.get<std::uint64_t>();
    entry.identity.size = in.get<std::int64_t>();
    entry.identity.modifiedNs = in.get<std::int64_t>();
    entry.identity.changedNs = in.get<std::int64_t>();
    entry.summary = std::make_shared<const LocalRecordingSummary>(getSummary(in));
    // A folder name that appears twice makes the whole memory invalid.
    if (!memory.entries.emplace(std::move(name), std::move(entry)).second) return std::nullopt;
  }
  // Catches an entry cut short, which the loop has already stored, as well as bytes left over
  // after the last one.
  if (!in.ok() || !in.atEnd()) return std::nullopt;
  return memory;
}

}  // namespace sonvella
