/*
 * Converts the library's records to and from JSON, checks them, merges a newly received manifest
 * into the stored one and computes the digests that receipts refer to. Decoding looks only at the
 * shape and types of the JSON; the validate() functions then check the values and throw
 * LocalIntegrityError at the first rule broken. mergeManifest() validates what comes in before
 * comparing it with what is stored. manifestDigest() hashes a canonical text of the manifest, so
 * that text must stay the same byte for byte or stored recording receipts stop matching. Time zone
 * answers are shared between threads under a mutex, while the text buffers belong to one thread
 * each.
 */
#include "recording-library/records.h"
#include "recording-library/record_limits.h"
#include "recording-library/store_error_texts.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"

namespace sonvella {

const char* LocalIntegrityError::what() const noexcept {
  // Without a default label the compiler can warn when a new case has no text. The texts are
  // literals, so the pointer stays valid and nothing can throw here.
  switch (case_) {
    case Case::invalidManifest:
    case Case::conflictingManifest: return "录音信息不完整，已保留现有文件";
    case Case::invalidSegment: return "录音校验失败，请重新同步";
    case Case::invalidReceipt: return "尚未确认手机保存，手表录音已保留";
    case Case::deleted: return "此录音已删除";
  }
  return "";
}

nlohmann::json LocalSegment::toJson() const {
  return {{"index", index},           {"filename", filename},   {"sha256", sha256},
          {"durationSeconds", durationSeconds}, {"byteCount", byteCount}, {"sampleRate", sampleRate},
          {"encoding", encoding}};
}

LocalSegment LocalSegment::fromJson(const nlohmann::json& j) {
  expectObject(j, "segment");
  // The values fill the members by position, so this order must follow the declaration of
  // LocalSegment. Two strings or two numbers swapped here would still compile.
  return {required<std::int64_t>(j, "index"),      required<std::string>(j, "filename"),
          required<std::string>(j, "sha256"),      required<double>(j, "durationSeconds"),
          required<std::int64_t>(j, "byteCount"),  required<double>(j, "sampleRate"),
          required<std::string>(j, "encoding")};
}

nlohmann::json LocalCaptureSpan::toJson() const {
  return {{"mediaStart", mediaStart},
          {"mediaEnd", mediaEnd},
          {"startedAt", startedAt},
          {"timeZoneIdentifier", timeZoneIdentifier}};
}

LocalCaptureSpan LocalCaptureSpan::fromJson(const nlohmann::json& j) {
  expectObject(j, "capture span");
  return {required<double>(j, "mediaStart"), required<double>(j, "mediaEnd"), required<std::string>(j, "startedAt"),
          required<std::string>(j, "timeZoneIdentifier")};
}

nlohmann::json LocalManifest::toJson() const {
  nlohmann::json j = {{"protocolVersion", protocolVersion}, {"id", id},
                      {"recordedAt", recordedAt},           {"durationSeconds", durationSeconds},
                      {"segments", toJsonArray(segments)},  {"finalized", finalized},
                      {"interrupted", interrupted},         {"revision", revision}};
  putOptional(j, "timeZoneIdentifier", timeZoneIdentifier);
  // An absent list leaves the key out, while an empty one is written as []. The two therefore give
  // different digests, although validation and merging treat them alike.
  if (captureSpans) j["captureSpans"] = toJsonArray(*captureSpans);
  return j;
}

// Gives a manifest whose fields have the right types and nothing more: a negative revision or an
// unknown time zone still gets through and is left to validate().
LocalManifest LocalManifest::fromJson(const nlohmann::json& j) {
  expectObject(j, "manifest");
  LocalManifest m;
  m.protocolVersion = required<std::int64_t>(j, "protocolVersion");
  m.id = required<std::string>(j, "id");
  m.recordedAt = required<std::string>(j, "recordedAt");
  m.durationSeconds = required<double>(j, "durationSeconds");
  m.segments = required<std::vector<LocalSegment>>(j, "segments");
  m.finalized = required<bool>(j, "finalized");
  m.interrupted = required<bool>(j, "interrupted");
  m.revision = required<std::int64_t>(j, "revision");
  m.timeZoneIdentifier = optional<std::string>(j, "timeZoneIdentifier");
  m.captureSpans = optional<std::vector<LocalCaptureSpan>>(j, "captureSpans");
  return m;
}

nlohmann::json LocalTimeRange::toJson() const { return {{"start", start}, {"end", end}}; }

LocalTimeRange LocalTimeRange::fromJson(const nlohmann::json& j) {
  expectObject(j, "time range");
  return {required<double>(j, "start"), required<double>(j, "end")};
}

nlohmann::json LocalSegmentReceipt::toJson() const {
  nlohmann::json j = {{"recordingID", recordingID}, {"index", index},          {"sha256", sha256},
                      {"byteCount", byteCount},     {"receivedAt", receivedAt}};
  putOptional(j, "repairToken", repairToken);
  return j;
}

LocalSegmentReceipt LocalSegmentReceipt::fromJson(const nlohmann::json& j) {
  expectObject(j, "segment receipt");
  // Filled by position like the other records: recordingID, sha256 and receivedAt are all strings,
  // so only the order here keeps them apart.
  return {required<std::string>(j, "recordingID"), required<std::int64_t>(j, "index"),
          required<std::string>(j, "sha256"),      required<std::int64_t>(j, "byteCount"),
          required<std::string>(j, "receivedAt"),  optional<std::string>(j, "repairToken")};
}

nlohmann::json LocalRecordingReceipt::toJson() const {
  return {{"recordingID", recordingID}, {"manifestSha256", manifestSha256}, {"receivedAt", receivedAt}};
}

LocalRecordingReceipt LocalRecordingReceipt::fromJson(const nlohmann::json& j) {
  expectObject(j, "recording receipt");
  return {required<std::string>(j, "recordingID"), required<std::string>(j, "manifestSha256"),
          required<std::string>(j, "receivedAt")};
}

std::string segmentFilename(std::int64_t index) {
  char buf[48];
  // Pads to at least four digits and grows beyond them: 7 gives "segment-0007.m4a" and 12345 gives
  // "segment-12345.m4a". Even a 20-character number needs only 33 bytes with the terminator, so
  // the buffer never cuts a name short.
  std::snprintf(buf, sizeof buf, "segment-%04lld.m4a", static_cast<long long>(index));
  return buf;
}

bool isKnownTimeZone(const std::string& identifier) {
  // ICU answers "Etc/Unknown" for names it does not know; the answers are cached because
  // listings check every span of every recording.
  static std::mutex mutex;
  static std::unordered_map<std::string, bool> cache;
  // Held during the ICU lookup as well, so a name is looked up once even when several threads ask
  // for it together. Unknown names are cached too.
  std::lock_guard<std::mutex> guard(mutex);
  auto it = cache.find(identifier);
  if (it != cache.end()) return it->second;
  bool known = false;
  if (!identifier.empty()) {
    icu::UnicodeString name = icu::UnicodeString::fromUTF8(identifier);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString canonical;
    UBool isSystem = false;
    icu::TimeZone::getCanonicalID(name, canonical, isSystem, status);
    // A custom offset such as "GMT+08:30" has a canonical form but is not a system zone, so it
    // counts as unknown, as does the empty name, which never reaches ICU.
    known = U_SUCCESS(status) && isSystem;
  }
  cache.emplace(identifier, known);
  return known;
}

namespace {

// Marked noreturn so that mergeManifest() can end in a call to it without returning a value.
[[noreturn]] void fail(LocalIntegrityError::Case c) { throw LocalIntegrityError(c); }

template <class T>
bool prefixEqual(const std::vector<T>& a, const std::vector<T>& b) {
  // Compares only the length both lists have: [A, B] agrees with [A, B, C], [A, X] does not, and
  // an empty list agrees with everything. Callers that care which list is longer compare the sizes
  // themselves.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// Lets callers loop over the spans without asking whether the manifest has any. The result refers
// to the manifest's own list when there is one, so it must not outlive `m`.
const std::vector<LocalCaptureSpan>& spansOf(const LocalManifest& m) {
  static const std::vector<LocalCaptureSpan> kEmpty;
  return m.captureSpans ? *m.captureSpans : kEmpty;
}

}  // namespace

void validate(const LocalSegment& s) {
  using C = LocalIntegrityError::Case;
  if (s.index < 0 || s.index > 99999) fail(C::invalidSegment);
  // The name is fully determined by the index, so a manifest cannot bring in a name of its own,
  // such as one with a folder in it.
  if (s.filename != segmentFilename(s.index)) fail(C::invalidSegment);
  if (!isSHA256Hex(s.sha256)) fail(C::invalidSegment);
  // NaN and infinity are refused first. Exactly 301.0 seconds still passes; zero and negative
  // lengths do not.
  if (!std::isfinite(s.durationSeconds) || !(s.durationSeconds > 0) || s.durationSeconds > 301.0)
    fail(C::invalidSegment);
  // The upper limit is 128 * 1024 * 1024 bytes and is itself allowed; an empty segment is not.
  if (s.byteCount < 1 || s.byteCount > 134217728) fail(C::invalidSegment);
  if (s.sampleRate != 24000.0) fail(C::invalidSegment);
  if (s.encoding != "aac-lc") fail(C::invalidSegment);
}

void validate(const LocalManifest& m) {
  using C = LocalIntegrityError::Case;
  if (m.protocolVersion != 3) fail(C::invalidManifest);
  if (!parseUUID(m.id)) fail(C::invalidManifest);
  if (!parseTimestamp(m.recordedAt)) fail(C::invalidManifest);
  if (m.revision < 0) fail(C::invalidManifest);
  if (!std::isfinite(m.durationSeconds) || m.durationSeconds < 0) fail(C::invalidManifest);
  // An open manifest may have no segments yet, but a finished recording must have at least one.
  if (m.finalized && m.segments.empty()) fail(C::invalidManifest);
  double sum = 0;
  for (size_t p = 0; p < m.segments.size(); ++p) {
    // A bad segment throws invalidSegment from here, not invalidManifest, so the caller gets a
    // different case and text.
    validate(m.segments[p]);
    // Index and position must agree, which rules out gaps, duplicates and reordering and lets
    // other code use an index as a position in the list.
    if (m.segments[p].index != static_cast<std::int64_t>(p)) fail(C::invalidManifest);
    sum += m.segments[p].durationSeconds;
  }
  // Allows for rounding between the total and its parts: two segments of 5.0 with a declared 10.1
  // pass, with 10.2 they fail. Written as a negated "less than" so that a NaN would fail as well.
  if (!(std::fabs(sum - m.durationSeconds) < 0.15)) fail(C::invalidManifest);
  if (m.timeZoneIdentifier && !isKnownTimeZone(*m.timeZoneIdentifier)) fail(C::invalidManifest);
  double previousEnd = 0;
  for (const auto& span : spansOf(m)) {
    if (!std::isfinite(span.mediaStart) || !std::isfinite(span.mediaEnd)) fail(C::invalidManifest);
    // Spans must come in order and may overlap by at most about a millisecond: after an end at
    // 5.0, a start at 4.9995 passes and 4.998 fails. Gaps between spans are allowed.
    if (span.mediaStart < previousEnd - 0.001) fail(C::invalidManifest);
    // Needed for the first span, where the tolerance above would let a start of -0.0005 through.
    if (span.mediaStart < 0) fail(C::invalidManifest);
    if (!(span.mediaStart < span.mediaEnd)) fail(C::invalidManifest);
    if (span.mediaEnd > m.durationSeconds + 0.001) fail(C::invalidManifest);
    if (!parseTimestamp(span.startedAt)) fail(C::invalidManifest);
    if (!isKnownTimeZone(span.timeZoneIdentifier)) fail(C::invalidManifest);
    previousEnd = span.mediaEnd;
  }
}

LocalManifest mergeManifest(const LocalManifest& incoming, const std::optional<LocalManifest>& stored) {
  using C = LocalIntegrityError::Case;
  // Only the incoming manifest is validated; the stored one is taken as it is. Nothing is written
  // here: the caller gets the manifest to keep, or an exception.
  validate(incoming);
  if (!stored) return incoming;
  const LocalManifest& s = *stored;
  if (incoming.id != s.id || incoming.recordedAt != s.recordedAt) fail(C::conflictingManifest);
  // What both manifests list must be identical in every field, so a segment once declared cannot
  // change its digest or length later; a manifest may only add at the end.
  if (!prefixEqual(incoming.segments, s.segments)) fail(C::conflictingManifest);
  // Unlike absent spans, an absent zone is not the same as a later one: adding a time zone to a
  // recording stored without it is a conflict.
  if (incoming.timeZoneIdentifier != s.timeZoneIdentifier) fail(C::conflictingManifest);
  const auto& inSpans = spansOf(incoming);
  const auto& storedSpans = spansOf(s);
  if (!prefixEqual(inSpans, storedSpans)) fail(C::conflictingManifest);
  if (incoming.revision < s.revision) {
    // A late copy of an earlier state is harmless and the stored manifest stays: stored revision 5
    // with 3 segments against incoming revision 3 with 2. An older revision that claims more
    // segments or spans, or claims to be final, contradicts what is stored.
    if (s.segments.size() >= incoming.segments.size() && storedSpans.size() >= inSpans.size() &&
        !incoming.finalized)
      return s;
    fail(C::conflictingManifest);
  }
  if (incoming.revision == s.revision) {
    // The same revision received twice is accepted without change, but one revision number cannot
    // stand for two different contents.
    if (incoming == s) return s;
    fail(C::conflictingManifest);
  }
  // A newer revision may only extend an open recording: revision 4 with 3 segments replaces
  // revision 3 with 2. Once the stored manifest is finalized, even a higher revision is refused.
  if (!s.finalized && incoming.segments.size() >= s.segments.size() && inSpans.size() >= storedSpans.size())
    return incoming;
  fail(C::conflictingManifest);
}

void validate(const LocalSegmentReceipt& r, const LocalSegment& segment, const std::string& recordingID) {
  // The receipt must repeat the segment's index, digest and size, so a receipt for earlier bytes
  // of the same index does not count. repairToken is not compared.
  if (r.recordingID != recordingID || r.index != segment.index || r.sha256 != segment.sha256 ||
      r.byteCount != segment.byteCount || !parseTimestamp(r.receivedAt))
    fail(LocalIntegrityError::Case::invalidReceipt);
}

void validate(const LocalRecordingReceipt& r, const LocalManifest& m) {
  // Goes first so that a faulty manifest is reported as such and not as an invalid receipt.
  validate(m);
  validateAgainstValidManifest(r, m);
}

void validateAgainstValidManifest(const LocalRecordingReceipt& r, const LocalManifest& m) {
  // The digest is computed only after the cheaper checks pass. Since it covers the whole manifest,
  // a receipt given for an earlier revision fails here.
  if (!m.finalized || r.recordingID != m.id || r.manifestSha256 != manifestDigest(m) ||
      !parseTimestamp(r.receivedAt))
    fail(LocalIntegrityError::Case::invalidReceipt);
}

namespace {

// The canonical bytes written directly, without a JSON tree: listings digest every manifest of
// the library. Same output as writeJson(manifest.toJson(), kCompactJson).
void putString(std::string& out, std::string_view s) { appendJsonString(out, s, true); }

// The key is written without escaping, so it must be a plain literal. `first` leaves out the comma
// and has to be true for exactly one key of each object.
void putKey(std::string& out, const char* key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
}

// Keys are written in alphabetical order because nlohmann::json sorts them in the tree this must
// equal. A new manifest field has to go into toJson() and, at its sorted place, in here; otherwise
// the two texts differ.
void canonicalManifestJson(const LocalManifest& m, std::string& out) {
  // Drops what an earlier call left, even a half-written text after an exception, while the buffer
  // normally keeps its capacity for the next manifest.
  out.clear();
  out.reserve(256 + m.segments.size() * 180);
  out.push_back('{');
  // captureSpans sorts before durationSeconds, so when it is absent durationSeconds opens the
  // object and must come without a comma.
  bool first = true;
  if (m.captureSpans) {
    putKey(out, "captureSpans", true);
    first = false;
    out.push_back('[');
    for (size_t i = 0; i < m.captureSpans->size(); ++i) {
      const auto& span = (*m.captureSpans)[i];
      if (i) out.push_back(',');
      out.push_back('{');
      putKey(out, "mediaEnd", true);
      out += formatJsonDouble(span.mediaEnd);
      putKey(out, "mediaStart");
      out += formatJsonDouble(span.mediaStart);
      putKey(out, "startedAt");
      putString(out, span.startedAt);
      putKey(out, "timeZoneIdentifier");
      putString(out, span.timeZoneIdentifier);
      out.push_back('}');
    }
    out.push_back(']');
  }
  putKey(out, "durationSeconds", first);
  out += formatJsonDouble(m.durationSeconds);
  putKey(out, "finalized");
  out += m.finalized ? "true" : "false";
  putKey(out, "id");
  putString(out, m.id);
  putKey(out, "interrupted");
  out += m.interrupted ? "true" : "false";
  putKey(out, "protocolVersion");
  out += std::to_string(m.protocolVersion);
  putKey(out, "recordedAt");
  putString(out, m.recordedAt);
  putKey(out, "revision");
  out += std::to_string(m.revision);
  putKey(out, "segments");
  out.push_back('[');
  for (size_t i = 0; i < m.segments.size(); ++i) {
    const auto& segment = m.segments[i];
    if (i) out.push_back(',');
    out.push_back('{');
    putKey(out, "byteCount", true);
    out += std::to_string(segment.byteCount);
    putKey(out, "durationSeconds");
    out += formatJsonDouble(segment.durationSeconds);
    putKey(out, "encoding");
    putString(out, segment.encoding);
    putKey(out, "filename");
    putString(out, segment.filename);
    putKey(out, "index");
    out += std::to_string(segment.index);
    putKey(out, "sampleRate");
    out += formatJsonDouble(segment.sampleRate);
    putKey(out, "sha256");
    putString(out, segment.sha256);
    out.push_back('}');
  }
  out.push_back(']');
  if (m.timeZoneIdentifier) {
    putKey(out, "timeZoneIdentifier");
    putString(out, *m.timeZoneIdentifier);
  }
  out.push_back('}');
}

}  // namespace

std::string manifestDigest(const LocalManifest& manifest) {
  // One buffer per thread: listings digest the manifest of every entry they read.
  thread_local std::string bytes;
  // All manifests that cannot be encoded share one digest, so an equal digest says something only
  // about manifests that passed validate(), which refuses non-finite numbers.
  try {
    canonicalManifestJson(manifest, bytes);
  } catch (const std::exception&) {
    bytes.clear();  // an unencodable manifest (a non-finite number) digests as zero bytes
  }
  return sha256Hex(bytes);
}

void checkRecordingSize(const LocalManifest& manifest) {
  // The count is checked before any text is built, so a huge segment list is refused cheaply.
  // Exactly kMaxSegmentCount segments are still allowed.
  if (static_cast<std::int64_t>(manifest.segments.size()) > kMaxSegmentCount)
    throw LocalStoreError(LocalStoreError::Case::recordingTooLarge);
  thread_local std::string bytes;
  try {
    canonicalManifestJson(manifest, bytes);
  } catch (const std::exception&) {
    return;  // unencodable (a non-finite number): validation refuses it
  }
  // Measures the same canonical text that manifestDigest() hashes, not the size of the JSON as it
  // was received, so extra spaces in the input do not count.
  if (bytes.size() > kMaxManifestBytes) throw LocalStoreError(LocalStoreError::Case::recordingTooLarge);
}

std::string fileDigest(const std::filesystem::path& path) {
  // The digest is read through the descriptor opened here, so it covers the very file that was
  // opened even if the path is replaced meanwhile. The descriptor is closed on return and on an
  // exception.
  files::UniqueFd fd = files::openRegularFile(path);
  return sha256DescriptorHex(fd.get(), path);
}

}  // namespace sonvella
