#pragma once
// Fast strict decoding of index files. Listings decode every "record.json" of the library, and
// building a generic JSON tree for each costs several times more than reading the file, so index
// files are decoded straight from a simdjson document. The result and the failures are those of
// LocalPhoneRecording::fromJson(parseJson(bytes)): a missing required key or a wrong JSON type
// is a JsonDecodingError, unknown keys are ignored, an absent or null optional is absent, and
// for a key given twice the last one counts.
#include <string_view>

#include "recording-library/phone_store.h"

namespace sonvella {

// Throws JsonDecodingError for malformed JSON or a value that does not decode.
LocalPhoneRecording decodePhoneRecording(std::string_view bytes);

}  // namespace sonvella
