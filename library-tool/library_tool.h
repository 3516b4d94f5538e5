#pragma once
// sonvella-library: the library's own command line. One command per run, option pairs, JSON on
// standard output, one Chinese message on standard error when it fails.
#include <string>
#include <vector>

#include "foundation/option_pairs.h"

namespace sonvella {

extern const char* const kLibraryUsageText;

// Exit statuses: 0 done, 1 failed, 3 a sync finished but some cloud recordings could not be taken
// in (listed in its "failures"; the next sync tries them again), 75 another process is writing
// the library (try again later).
inline constexpr int kExitFailed = 1;
inline constexpr int kExitSomeNotReceived = 3;
inline constexpr int kExitLibraryBusy = 75;

// A flag without a value, accepted anywhere after the command: a failure's English detail goes
// to standard error after its Chinese message.
inline constexpr const char* kVerboseFlag = "--verbose";

// What a command handler gets.
struct LibraryCommandContext {
  OptionPairs options;
};

// Runs one invocation (arguments[0] is the program); returns the exit status.
int runLibraryTool(const std::vector<std::string>& arguments);

}  // namespace sonvella
