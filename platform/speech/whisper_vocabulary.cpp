#include "platform/speech/whisper_vocabulary.h"

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <sstream>

#include "platform/speech/speech_engine.h"

namespace sonvella::speech {
namespace {

// bytes_to_unicode of GPT-2: printable bytes keep their code point, the others move to 256+.
const std::array<char32_t, 256>& byteAlphabet() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      t[static_cast<size_t>(b)] = printable ? static_cast<char32_t>(b) : next++;
    }
    return t;
  }();
  return table;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::unordered_map<std::string, int32_t> readTokenTable(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw TokenizerFileError("cannot read tokenizer file " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) throw TokenizerFileError("tokenizer file is not a JSON object: " + file.string());
  std::unordered_map<std::string, int32_t> table;
  table.reserve(json.size());
  for (auto& [token, id] : json.items()) {
    if (!id.is_number_integer()) throw TokenizerFileError("tokenizer file has a non-integer identifier: " + file.string());
    table.emplace(token, id.get<int32_t>());
  }
  return table;
}

}  // namespace

std::string byteLevelEncode(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) appendUTF8(out, byteAlphabet()[b]);
  return out;
}

std::optional<std::string> byteLevelDecode(std::string_view text) {
  static const std::unordered_map<char32_t, unsigned char> inverse = [] {
    std::unordered_map<char32_t, unsigned char> m;
    for (int b = 0; b < 256; ++b) m.emplace(byteAlphabet()[static_cast<size_t>(b)], static_cast<unsigned char>(b));
    return m;
  }();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    char32_t c;
    size_t length;
    if (lead < 0x80) {
      c = lead, length = 1;
    } else if ((lead & 0xE0) == 0xC0 && i + 1 < text.size()) {
      c = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu), length = 2;
    } else {
      return std::nullopt;  // the alphabet ends below U+0800
    }
    auto it = inverse.find(c);
    if (it == inverse.end()) return std::nullopt;
    out += static_cast<char>(it->second);
    i += length;
  }
  return out;
}

WhisperVocabulary WhisperVocabulary::load(const std::filesystem::path& folder) {
  return WhisperVocabulary(readTokenTable(folder / "vocab.json"), readTokenTable(folder / "added_tokens.json"));
}

WhisperVocabulary::WhisperVocabulary(std::unordered_map<std::string, int32_t> tokens,
                                     std::unordered_map<std::string, int32_t> added)
    : tokens_(std::move(tokens)), added_(std::move(added)) {
  for (auto& [text, id] : tokens_) byId_.emplace(id, text);
  for (auto& [text, id] : added_) {
    byId_[id] = text;
    isAdded_[id] = true;
  }
}

std::optional<int32_t> WhisperVocabulary::tokenToId(std::string_view text) const {
  std::string key(text);
  if (auto it = added_.find(key); it != added_.end()) return it->second;
  if (auto it = tokens_.find(byteLevelEncode(text)); it != tokens_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> WhisperVocabulary::idToToken(int32_t id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

std::string WhisperVocabulary::decode(const std::vector<int32_t>& ids) const {
  std::string bytes;
  for (int32_t id : ids) {
    auto it = byId_.find(id);
    if (it == byId_.end()) continue;
    if (isAdded_.count(id)) {
      bytes += it->second;
    } else if (auto raw = byteLevelDecode(it->second)) {
      bytes += *raw;
    }
  }
  return repairUTF8(bytes);
}

}  // namespace sonvella::speech
