#pragma once
// The handlers of sonvella-library. Each returns the JSON to print and throws on failure.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/option_pairs.h"
#include "recording-library/phone_store.h"

namespace sonvella::library_commands {

nlohmann::json acceptManifest(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json receiveSegment(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json confirm(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json verify(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json list(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json exportAudio(const LocalPhoneStore& store, const OptionPairs& options);

// --ranges "START:END,START:END" in seconds; OptionError("--ranges") when malformed.
std::vector<LocalTimeRange> parseRanges(const std::string& text);
// True when `output` names a place inside the library folder `root` (links resolved as far as the
// path exists), so the export writes into the library.
bool isInsideLibrary(const std::filesystem::path& output, const std::filesystem::path& root);

// The cloud archive: --cloud names an embedded cloud database file or an https:// server;
// without it the cloud is the user's iCloud.
nlohmann::json sync(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json download(const LocalPhoneStore& store, const OptionPairs& options);
nlohmann::json release(const LocalPhoneStore& store, const OptionPairs& options);

// These need no library. --cloud is absent (the user's iCloud) or an https server.
// Prints the sign-in address, then takes the browser's final address or the bare token pasted on
// standard input (or, for a local server, the browser at a loopback listener).
nlohmann::json signIn(const OptionPairs& options);
// Current user, zone, one change page, an asset round trip on a test record of its own (removed
// again); writes the raw answers, without tokens, to --report FILE. Throws when a step failed,
// after printing the summary.
nlohmann::json cloudCheck(const OptionPairs& options);

}  // namespace sonvella::library_commands
