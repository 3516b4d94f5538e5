/*
 * Validates and lower-cases UUID text, builds random UUIDs from 16 secure bytes, and changes
 * letter case for ASCII only, independent of locale.
 */
#include "foundation/uuid.h"

#include "foundation/digest.h"

namespace sonvella {

std::optional<std::string> parseUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    // Hyphens follow the groups of 8, 4, 4 and 4 digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

std::string makeUUID() {
  std::string bytes = secureRandomBytes(16);
  // The high four bits of byte 6 become 0100 for version 4, and the top two of byte 8 become 10
  // for the variant; the other 122 bits stay random.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  std::string hex = hexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string toUpperASCII(std::string text) {
  // Bytes outside a to z pass unchanged, so multi-byte UTF-8 survives.
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string toLowerASCII(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace sonvella
