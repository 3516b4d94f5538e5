#pragma once
// A Whisper tokenizer's vocabulary read from its local files ("vocab.json", byte-level BPE
// tokens, and "added_tokens.json", the special tokens), without any network access.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonvella::speech {

// A tokenizer file that is missing, unreadable or not the expected JSON.
class TokenizerFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WhisperVocabulary {
 public:
  // Reads "vocab.json" and "added_tokens.json" from `folder`.
  static WhisperVocabulary load(const std::filesystem::path& folder);
  WhisperVocabulary(std::unordered_map<std::string, int32_t> tokens, std::unordered_map<std::string, int32_t> added);

  // The identifier of a token given as text: an added token as written, any other text through
  // the byte-level alphabet (so " " finds "Ġ"). Nullopt when the vocabulary lacks it.
  std::optional<int32_t> tokenToId(std::string_view text) const;
  // The token's vocabulary string (byte-level alphabet for ordinary tokens).
  std::optional<std::string> idToToken(int32_t id) const;
  // The UTF-8 bytes of the identifiers; unknown identifiers are skipped, bytes that do not form
  // a character come out as U+FFFD.
  std::string decode(const std::vector<int32_t>& ids) const;

 private:
  std::unordered_map<std::string, int32_t> tokens_;
  std::unordered_map<std::string, int32_t> added_;
  std::unordered_map<int32_t, std::string> byId_;
  std::unordered_map<int32_t, bool> isAdded_;
};

// GPT-2's reversible mapping of bytes onto printable characters, as UTF-8 text.
std::string byteLevelEncode(std::string_view bytes);
// The inverse; nullopt when a character is outside the alphabet.
std::optional<std::string> byteLevelDecode(std::string_view text);

}  // namespace sonvella::speech
