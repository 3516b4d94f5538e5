#pragma once
#include <sys/types.h>

#include <stop_token>
#include <string>
#include <vector>

namespace sonvella {

// Starts `arguments[0]` (a path, not searched in PATH) with the arguments in a new session,
// standard streams on /dev/null, never waited for: the child is reparented to init through an
// intermediate process, so no zombie is left. Throws std::system_error if it cannot start.
void spawnDetached(const std::vector<std::string>& arguments);

// Runs a program and waits for it; returns its exit status (128 + signal when killed).
int runAndWait(const std::vector<std::string>& arguments);

// Moves the calling thread, and every thread it starts afterwards, to the lowest priority the
// system offers: SCHED_IDLE for the processor and the idle class for disk I/O. Call it before
// any thread is started. Throws std::system_error when the scheduler refuses.
void runAtIdlePriority();

// The one way a process turns SIGINT, SIGTERM and SIGHUP into a stop: long commands see it at their
// next safe point (through the token, or by polling), instead of ending in the middle of a write.
// The same token on every call. For executables only: libraries take a stop token and install no
// signal handler.
std::stop_token stopOnTerminationSignals();
bool terminationRequested();

}  // namespace sonvella
