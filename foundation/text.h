#pragma once
// Unicode text helpers over ICU.
#include <cstddef>
#include <string>
#include <string_view>

namespace sonvella::text {

// Number of user-perceived characters (extended grapheme clusters) in UTF-8 text.
size_t graphemeCount(std::string_view utf8);

// The first `count` user-perceived characters of the text.
std::string graphemePrefix(std::string_view utf8, size_t count);

// Trims Unicode white space and line breaks at both ends.
std::string trimWhitespace(std::string_view utf8);

bool isValidUTF8(std::string_view bytes);

}  // namespace sonvella::text
