// A manifest through decoding, validation, its digest and its day coverage.
#include "foundation/json_decode.h"
#include "fuzz/fuzz_support.h"
#include "recording-library/day_coverage.h"
#include "recording-library/records.h"

using namespace sonvella;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LocalManifest manifest;
  try {
    manifest = LocalManifest::fromJson(parseJson(fuzzing::bytesOf(data, size)));
    validate(manifest);
  } catch (const JsonDecodingError&) {
    return 0;
  } catch (const LocalIntegrityError&) {
    return 0;
  }
  std::string digest = manifestDigest(manifest);
  if (digest.size() != 64) fuzzing::propertyBroken("digest is not 64 hex digits");
  // The digest is of the canonical form, so a manifest read back from it has the same digest.
  if (manifestDigest(LocalManifest::fromJson(manifest.toJson())) != digest) fuzzing::propertyBroken("digest unstable");
  try {
    LocalDayCoverage coverage = dayCoverage(manifest);
    for (const auto& slice : coverage.slices)
      if (!(slice.mediaStart <= slice.mediaEnd)) fuzzing::propertyBroken("slice ends before it starts");
  } catch (const LocalIntegrityError&) {
  }
  return 0;
}
