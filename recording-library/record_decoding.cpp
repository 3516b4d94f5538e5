/*
 * Parses one recording entry with simdjson and copies it into a LocalPhoneRecording.
 * decodePhoneRecording reads the root object; required, optionalValue and requiredMap find a key
 * through member and hand its value to the decode specialization for the wanted type, which
 * recurses for nested structs and arrays. The elements passed around point into the thread's
 * parser, so values must be copied out before the same thread parses again. Bad data ends in a
 * JsonDecodingError, and no partly filled entry is returned.
 */
#include "recording-library/record_decoding.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <new>
#include <string>

#include "foundation/json_decode.h"

namespace sonvella {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Being noreturn lets the switches in the number decoders end a case with this call, without a
// break or a return value.
[[noreturn]] void wrongType(std::string_view key) {
  throw JsonDecodingError("wrong type for \"" + std::string(key) + "\"");
}

// The value of the last member named `key`, as a generic JSON tree would keep it.
std::optional<element> member(const object& o, std::string_view key) {
  // The scan must not stop at the first match: {"id":"x","id":"y"} has to give "y". simdjson's own
  // key lookup returns the first match, so it can't replace this loop.
  std::optional<element> found;
  for (auto field : o)
    if (field.key == key) found = field.value;
  return found;
}

object asObject(const element& e, std::string_view what) {
  if (e.type() != element_type::OBJECT) throw JsonDecodingError("expected an object for " + std::string(what));
  return object(e);
}

// Declared without a body, so a type that has no specialization fails to build. A specialization
// must stand above the first code that uses it, which is why the vector ones come before
// LocalManifest.
template <class T>
T decode(const element& e, std::string_view key);

template <>
std::string decode<std::string>(const element& e, std::string_view key) {
  if (e.type() != element_type::STRING) wrongType(key);
  // The view points into the parser's buffer, which the next parse overwrites, so the text is
  // copied here.
  return std::string(std::string_view(e));
}

template <>
bool decode<bool>(const element& e, std::string_view key) {
  if (e.type() != element_type::BOOL) wrongType(key);
  return bool(e);
}

template <>
double decode<double>(const element& e, std::string_view key) {
  // JSON has one number type, so a duration written as 10 arrives as an integer and must still
  // decode, here to 10.0. Integers beyond 2^53 may be rounded.
  switch (e.type()) {
    case element_type::INT64: return static_cast<double>(int64_t(e));
    case element_type::UINT64: return static_cast<double>(uint64_t(e));
    case element_type::DOUBLE: return double(e);
    default: wrongType(key);
  }
}

template <>
std::int64_t decode<std::int64_t>(const element& e, std::string_view key) {
  switch (e.type()) {
    case element_type::INT64: return int64_t(e);
    case element_type::UINT64: wrongType(key);  // above the signed range
    case element_type::DOUBLE: {
      // An integral float (3.0) is accepted, as platform decoders do.
      double d = double(e);
      // The range test must come before the cast, which is undefined for a double outside int64.
      // -2^63 is itself a valid int64, so it passes; 2^63 is one past the maximum, so the upper
      // bound is exclusive. 3.0 passes and gives 3, while 4.5 fails because trunc gives 4.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        wrongType(key);
      return static_cast<std::int64_t>(d);
    }
    default: wrongType(key);
  }
}

template <class T>
T required(const object& o, std::string_view key) {
  // A null value counts as present here: it goes on to decode, which refuses it as a wrong type
  // instead of a missing key.
  auto value = member(o, key);
  if (!value) throw JsonDecodingError("missing key \"" + std::string(key) + "\"");
  return decode<T>(*value, key);
}

template <class T>
std::optional<T> optionalValue(const object& o, std::string_view key) {
  auto value = member(o, key);
  // Only absence and null give nullopt. A value of another wrong type still throws, so damage in
  // an optional field is not hidden.
  if (!value || value->type() == element_type::NULL_VALUE) return std::nullopt;
  return decode<T>(*value, key);
}

template <class T>
std::vector<T> decodeArray(const element& e, std::string_view key) {
  if (e.type() != element_type::ARRAY) wrongType(key);
  std::vector<T> out;
  // One bad item, null included, fails the whole array. The items are decoded under the array's
  // key, so an error about an item's own type names the array.
  for (element item : simdjson::dom::array(e)) out.push_back(decode<T>(item, key));
  return out;
}

template <>
LocalSegment decode<LocalSegment>(const element& e, std::string_view key) {
  // Checking here first makes the error name the key that held the value; asObject would only name
  // the kind of object.
  if (e.type() != element_type::OBJECT) wrongType(key);
  object o = asObject(e, "segment");
  // The values are matched to the struct's fields by position. durationSeconds and sampleRate are
  // both doubles, so swapping them would still compile and silently exchange the values.
  return {required<std::int64_t>(o, "index"),     required<std::string>(o, "filename"),
          required<std::string>(o, "sha256"),     required<double>(o, "durationSeconds"),
          required<std::int64_t>(o, "byteCount"), required<double>(o, "sampleRate"),
          required<std::string>(o, "encoding")};
}

template <>
LocalCaptureSpan decode<LocalCaptureSpan>(const element& e, std::string_view key) {
  if (e.type() != element_type::OBJECT) wrongType(key);
  object o = asObject(e, "capture span");
  return {required<double>(o, "mediaStart"), required<double>(o, "mediaEnd"), required<std::string>(o, "startedAt"),
          required<std::string>(o, "timeZoneIdentifier")};
}

template <>
LocalSegmentReceipt decode<LocalSegmentReceipt>(const element& e, std::string_view key) {
  if (e.type() != element_type::OBJECT) wrongType(key);
  object o = asObject(e, "segment receipt");
  return {required<std::string>(o, "recordingID"), required<std::int64_t>(o, "index"),
          required<std::string>(o, "sha256"),      required<std::int64_t>(o, "byteCount"),
          required<std::string>(o, "receivedAt"),  optionalValue<std::string>(o, "repairToken")};
}

template <>
LocalRecordingReceipt decode<LocalRecordingReceipt>(const element& e, std::string_view key) {
  if (e.type() != element_type::OBJECT) wrongType(key);
  object o = asObject(e, "recording receipt");
  return {required<std::string>(o, "recordingID"), required<std::string>(o, "manifestSha256"),
          required<std::string>(o, "receivedAt")};
}

template <>
std::vector<LocalSegment> decode<std::vector<LocalSegment>>(const element& e, std::string_view key) {
  return decodeArray<LocalSegment>(e, key);
}

template <>
std::vector<LocalCaptureSpan> decode<std::vector<LocalCaptureSpan>>(const element& e, std::string_view key) {
  return decodeArray<LocalCaptureSpan>(e, key);
}

template <>
LocalManifest decode<LocalManifest>(const element& e, std::string_view key) {
  if (e.type() != element_type::OBJECT) wrongType(key);
  object o = asObject(e, "manifest");
  LocalManifest m;
  m.protocolVersion = required<std::int64_t>(o, "protocolVersion");
  m.id = required<std::string>(o, "id");
  m.recordedAt = required<std::string>(o, "recordedAt");
  m.durationSeconds = required<double>(o, "durationSeconds");
  m.segments = required<std::vector<LocalSegment>>(o, "segments");
  m.finalized = required<bool>(o, "finalized");
  m.interrupted = required<bool>(o, "interrupted");
  m.revision = required<std::int64_t>(o, "revision");
  m.timeZoneIdentifier = optionalValue<std::string>(o, "timeZoneIdentifier");
  m.captureSpans = optionalValue<std::vector<LocalCaptureSpan>>(o, "captureSpans");
  return m;
}

std::int64_t indexKey(std::string_view key) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  // from_chars takes no leading space or plus sign, and reports overflow through ec. The end check
  // refuses leftovers: "3x" stops after the 3. "-0" and "00" are accepted and both mean index 0.
  if (key.empty() || ec != std::errc() || end != key.data() + key.size())
    throw JsonDecodingError("segment index key \"" + std::string(key) + "\"");
  return value;
}

// A map keyed by segment index; a key given twice keeps its last value.
template <class T>
std::map<std::int64_t, T> decodeIndexMap(const element& e, std::string_view key) {
  if (e.type() != element_type::OBJECT) wrongType(key);
  // As in a generic tree: the last member of each key text, taken in key order, is decoded.
  std::map<std::string_view, element> members;
  for (auto field : object(e)) members[field.key] = field.value;
  std::map<std::int64_t, T> out;
  for (const auto& [text, value] : members) out[indexKey(text)] = decode<T>(value, key);
  return out;
}

// Maps have no decode specialization, so required can't serve them. An empty object gives an empty
// map, but null is a wrong type.
template <class T>
std::map<std::int64_t, T> requiredMap(const object& o, std::string_view key) {
  auto value = member(o, key);
  if (!value) throw JsonDecodingError("missing key \"" + std::string(key) + "\"");
  return decodeIndexMap<T>(*value, key);
}

}  // namespace

LocalPhoneRecording decodePhoneRecording(std::string_view bytes) {
  // The generic reader's limits (simdjson refuses a NUL byte and trailing content by itself) and
  // its handling of a byte-order mark, so both agree.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // Each thread keeps its own parser, since a parse overwrites the parser's document, and its
  // buffers are reused from call to call. The allocate call also sets the nesting limit. If it
  // throws, the thread's next call tries again.
  thread_local simdjson::dom::parser parser = [] {
    simdjson::dom::parser made;
    if (made.allocate(65536, kMaxJsonDepth) != simdjson::SUCCESS) throw std::bad_alloc();
    return made;
  }();
  element root;
  // The last argument lets simdjson copy the input into a padded buffer. It reads in blocks past
  // the end of the text, and callers' views need not have that padding.
  if (parser.parse(bytes.data(), bytes.size(), true).get(root) != simdjson::SUCCESS)
    throw JsonDecodingError("malformed JSON");
  // Well-formed JSON whose root is an array or a string gets through the parse and is refused
  // here.
  object o = asObject(root, "recording");
  LocalPhoneRecording r;
  r.id = required<std::string>(o, "id");
  r.manifest = optionalValue<LocalManifest>(o, "manifest");
  r.customTitle = optionalValue<std::string>(o, "customTitle");
  r.localCopyReleased = optionalValue<bool>(o, "localCopyReleased");
  r.indexRecoveryPending = optionalValue<bool>(o, "indexRecoveryPending");
  r.received = requiredMap<LocalSegment>(o, "received");
  r.segmentReceipts = requiredMap<LocalSegmentReceipt>(o, "segmentReceipts");
  // An optional map needs this explicit test because optionalValue would need a decode
  // specialization for it. Absent and null both leave repairTokens as it was constructed.
  if (auto tokens = member(o, "repairTokens"); tokens && tokens->type() != element_type::NULL_VALUE)
    r.repairTokens = decodeIndexMap<std::string>(*tokens, "repairTokens");
  r.receipt = optionalValue<LocalRecordingReceipt>(o, "receipt");
  r.generation = required<std::int64_t>(o, "generation");
  r.processedManifestHash = optionalValue<std::string>(o, "processedManifestHash");
  r.originalFilename = optionalValue<std::string>(o, "originalFilename");
  r.editedFilename = optionalValue<std::string>(o, "editedFilename");
  r.retainedDuration = optionalValue<double>(o, "retainedDuration");
  r.text = required<std::string>(o, "text");
  r.speechEmpty = required<bool>(o, "speechEmpty");
  r.warning = optionalValue<std::string>(o, "warning");
  r.transcriptionError = optionalValue<std::string>(o, "transcriptionError");
  r.transcriptionPending = optionalValue<bool>(o, "transcriptionPending");
  r.processingError = optionalValue<std::string>(o, "processingError");
  r.updatedAt = required<std::string>(o, "updatedAt");
  return r;
}

}  // namespace sonvella
