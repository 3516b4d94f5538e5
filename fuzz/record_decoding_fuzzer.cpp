// An index file through both decoders: the fast one must accept exactly what the generic one
// accepts, and decode the same record.
#include "foundation/json_decode.h"
#include "fuzz/fuzz_support.h"
#include "recording-library/record_decoding.h"

using namespace sonvella;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzzing::bytesOf(data, size);
  std::optional<LocalPhoneRecording> generic, fast;
  try {
    generic = LocalPhoneRecording::fromJson(parseJson(bytes));
  } catch (const JsonDecodingError&) {
  }
  try {
    fast = decodePhoneRecording(bytes);
  } catch (const JsonDecodingError&) {
  }
  if (generic.has_value() != fast.has_value())
    fuzzing::propertyBroken(generic ? "only the generic decoder accepted" : "only the fast decoder accepted");
  if (generic && !(*generic == *fast)) fuzzing::propertyBroken("the decoders disagree on the record");
  return 0;
}
