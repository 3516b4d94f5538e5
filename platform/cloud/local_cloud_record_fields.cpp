/*
 * Turns a record's field map into one binary blob and back. The blob is a format byte, a field
 * count, then for each field a kind byte and a length-prefixed key and value; {"a": "hi"} becomes
 * 2, 1, 's', 1, 'a', 2, 'h', 'i'. Decoding walks the same layout with a bounds-checked cursor and
 * throws invalidResponse on a mismatch.
 */
#include "platform/cloud/local_cloud_record_fields.h"

#include <algorithm>
#include <cstdint>

namespace sonvella::cloud {

namespace {

// This layout is read but not written. The count in the other one reveals a blob cut off exactly
// between two fields, which the lengths alone cannot show.
constexpr char kFormatWithoutCount = 1;
constexpr char kFormat = 2;
enum : char { kStringField = 's', kBytesField = 'b', kAssetField = 'a' };
constexpr size_t kDigestLength = 64;

[[noreturn]] void damaged() { throw CloudError(CloudErrorKind::invalidResponse, "a stored record is damaged"); }

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
void putVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void putText(std::string& out, std::string_view text) {
  putVarint(out, text.size());
  out.append(text);
}

class FieldReader {
 public:
  explicit FieldReader(std::string_view blob) : rest_(blob) {}
  bool atEnd() const { return rest_.empty(); }
  char byte() {
    if (rest_.empty()) damaged();
    char c = rest_.front();
    rest_.remove_prefix(1);
    return c;
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto c = static_cast<unsigned char>(byte());
      value |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return value;
    }
    damaged();
  }
  std::string_view text() {
    std::uint64_t size = varint();
    // Checked first because substr would silently shorten the text and remove_prefix past the end
    // is undefined.
    if (size > rest_.size()) damaged();
    std::string_view out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return out;
  }

 private:
  std::string_view rest_;
};

}  // namespace

std::string encodeRecordFields(const std::map<std::string, CloudFieldValue>& fields) {
  std::string out(1, kFormat);
  putVarint(out, fields.size());
  for (const auto& [key, value] : fields) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.push_back(kStringField);
      putText(out, key);
      putText(out, *text);
    } else if (const auto* bytes = std::get_if<CloudBytes>(&value)) {
      out.push_back(kBytesField);
      putText(out, key);
      putText(out, bytes->data);
    } else {
      const auto& asset = std::get<CloudAsset>(value);
      // The reader splits the value after 64 characters, so the reference has to be a full digest.
      // The local file path is not stored, and an unknown size is written as 0.
      std::string stored = asset.reference;
      putVarint(stored, static_cast<std::uint64_t>(asset.size.value_or(0)));
      out.push_back(kAssetField);
      putText(out, key);
      putText(out, stored);
    }
  }
  return out;
}

std::map<std::string, CloudFieldValue> decodeRecordFields(std::string_view blob,
                                                          const std::vector<std::string>& desiredKeys) {
  std::map<std::string, CloudFieldValue> fields;
  if (blob.empty()) return fields;
  FieldReader reader(blob);
  char format = reader.byte();
  if (format != kFormat && format != kFormatWithoutCount) damaged();
  std::uint64_t expected = format == kFormat ? reader.varint() : 0;
  std::uint64_t count = 0;
  while (!reader.atEnd()) {
    char kind = reader.byte();
    std::string_view key = reader.text();
    std::string_view value = reader.text();
    ++count;
    if (kind == kAssetField) {
      if (value.size() <= kDigestLength) damaged();
      FieldReader sizeReader(value.substr(kDigestLength));
      auto size = static_cast<std::int64_t>(sizeReader.varint());
      // A varint above the signed 64-bit range turns negative in the cast and is refused here,
      // even for a field the caller did not ask for.
      if (!sizeReader.atEnd() || size < 0) damaged();
      if (desiredKeys.empty() || std::find(desiredKeys.begin(), desiredKeys.end(), key) != desiredKeys.end())
        fields.emplace(std::string(key), CloudAsset{std::nullopt, std::string(value.substr(0, kDigestLength)), size});
      continue;
    }
    if (kind != kStringField && kind != kBytesField) damaged();
    if (!desiredKeys.empty() && std::find(desiredKeys.begin(), desiredKeys.end(), key) == desiredKeys.end()) continue;
    if (kind == kStringField) fields.emplace(std::string(key), std::string(value));
    else fields.emplace(std::string(key), CloudBytes{std::string(value)});
  }
  // Skipped fields were counted too, so the check holds whatever desiredKeys selects.
  if (format == kFormat && count != expected) damaged();
  return fields;
}

}  // namespace sonvella::cloud
