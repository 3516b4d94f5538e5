// Grant and credential files as found in the state folder: each in turn holds the input while
// the other is valid, then authorization and the grant listing read them. Only a file that still
// carries the token authorizes, and every refusal is the one authorization error.
#include <fstream>

#include "agent-bridge/bridge_error.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "fuzz/fuzz_support.h"

using namespace sonvella;

namespace {

void writeBytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::grantLibrary("fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path grantFile = fuzzing::stateFolder() / "grants/fuzz.json";
  static const std::filesystem::path credentialFile = fuzzing::credentialOf("fuzz");
  static const std::string grant = files::readFile(grantFile);
  static const std::string credential = files::readFile(credentialFile);
  std::string_view bytes = fuzzing::bytesOf(data, size);
  AgentAccessController access(fuzzing::stateFolder());
  for (const auto& damaged : {grantFile, credentialFile}) {
    writeBytes(damaged, bytes);
    bool authorized = false;
    try {
      access.authorize("fuzz", credentialFile);
      authorized = true;
    } catch (const BridgeError& e) {
      if (e.errorCase() != BridgeError::Case::notAuthorized) fuzzing::propertyBroken("refused with another error");
    }
    // Only a file that still carries the same token (or its digest) can authorize.
    if (authorized) {
      bool same = damaged == grantFile
                      ? BridgeGrantRecord::fromJson(parseJson(bytes)).tokenDigest ==
                            BridgeGrantRecord::fromJson(parseJson(grant)).tokenDigest
                      : BridgeCredential::fromJson(parseJson(bytes)).token ==
                            BridgeCredential::fromJson(parseJson(credential)).token;
      if (!same) fuzzing::propertyBroken("authorized by a file without the token");
    }
    access.grants();
    writeBytes(damaged, damaged == grantFile ? grant : credential);
  }
  return 0;
}
