#include "foundation/json_decode.h"

namespace sonvella {

void checkJsonShape(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) throw JsonDecodingError("malformed JSON: NUL byte");
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) throw JsonDecodingError("malformed JSON: nested too deeply");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

nlohmann::json parseJson(std::string_view bytes) {
  checkJsonShape(bytes);
  try {
    return nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    throw JsonDecodingError(std::string("malformed JSON: ") + e.what());
  }
}

const nlohmann::json& expectObject(const nlohmann::json& value, std::string_view what) {
  if (!value.is_object()) throw JsonDecodingError("expected an object for " + std::string(what));
  return value;
}

}  // namespace sonvella
