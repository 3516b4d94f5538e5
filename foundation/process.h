#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace sonvella {

// Starts `arguments[0]` (a path, not searched in PATH) with the arguments in a new session,
// standard streams on /dev/null, never waited for: the child is reparented to init through an
// intermediate process, so no zombie is left. Throws std::system_error if it cannot start.
void spawnDetached(const std::vector<std::string>& arguments);

// Runs a program and waits for it; returns its exit status (128 + signal when killed).
int runAndWait(const std::vector<std::string>& arguments);

}  // namespace sonvella
