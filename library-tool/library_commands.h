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

// The cloud archive: --cloud names an embedded cloud database file or an https:// server;
// without it the cloud is the user's iCloud.
nlohmann::json sync(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json download(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json release(const LocalPhoneStore& store, const OptionPairs& options);
// Needs no library.
nlohmann::json signIn(const OptionPairs& options);

}  // namespace sonvella::library_commands
