#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace sonvella {

// Accepts only the canonical 8-4-4-4-12 hexadecimal form, letters of either case, and returns
// it in lower case.
std::optional<std::string> parseUUID(std::string_view text);

// A random (version 4) UUID in lower case.
std::string makeUUID();

std::string toUpperASCII(std::string text);
std::string toLowerASCII(std::string text);

}  // namespace sonvella
