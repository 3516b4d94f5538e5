#pragma once
// The handlers of sonvella-library. Each returns the JSON to print and throws on failure.
#include <nlohmann/json.hpp>

#include "foundation/option_pairs.h"
#include "recording-library/phone_store.h"

namespace sonvella::library_commands {

nlohmann::json acceptManifest(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json receiveSegment(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json confirm(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json verify(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json list(const LocalPhoneStore& store, const OptionPairs& options);

}  // namespace sonvella::library_commands
