#pragma once
// Cooperative cancellation shared by every long operation (export, intake, sync, transcription).
#include <exception>
#include <stop_token>

namespace sonvella {

// A task was cancelled (its caller stopped it, or the thing it worked on was deleted). Never shown
// to a user: callers that display errors ignore it.
class TaskCancellation : public std::exception {
 public:
  const char* what() const noexcept override { return "task cancelled"; }
};

inline void throwIfStopped(const std::stop_token& token) {
  if (token.stop_requested()) throw TaskCancellation();
}

}  // namespace sonvella
