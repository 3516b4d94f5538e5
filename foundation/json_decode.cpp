#include "foundation/json_decode.h"

namespace sonvella {

nlohmann::json parseJson(std::string_view bytes) {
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
