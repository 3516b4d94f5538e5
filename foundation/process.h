#pragma once
#include <sys/types.h>

#include <filesystem>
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

// Writes to a pipe whose reader has gone fail with EPIPE instead of ending the process.
void ignoreBrokenPipes();

// The other way, for a process whose partial output is large (a model download of hundreds of
// megabytes): SIGINT and SIGTERM remove the files registered below, then end the process as the
// signal would. For executables only.
void endOnTerminationSignalsRemovingPartialFiles();

// Registers a file for that removal for the duration of a scope; a few may be registered at once
// (more go unregistered and are left to the next run's cleanup).
class RemovedOnTermination {
 public:
  explicit RemovedOnTermination(const std::filesystem::path& path);
  ~RemovedOnTermination();
  RemovedOnTermination(const RemovedOnTermination&) = delete;
  RemovedOnTermination& operator=(const RemovedOnTermination&) = delete;

 private:
  int slot_ = -1;
};

}  // namespace sonvella
