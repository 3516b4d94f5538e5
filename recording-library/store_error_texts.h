#pragma once
// Refusals of the library's own operations that are neither a damaged record nor unreadable
// audio: what a person asked for cannot be done as asked. what() is the fixed Chinese message.
#include <exception>

namespace sonvella {

class LocalStoreError : public std::exception {
 public:
  enum class Case {
    unknownRecording,
    notCompleteLocally,
    badRanges,
    missingOutputFolder,
    destinationInsideLibrary,
    destinationNotRegularFile,
    sourceInsideLibrary,
    recordingTooLarge,  // beyond the library's limits (record_limits.h); never stored
  };
  explicit LocalStoreError(Case c) : case_(c) {}
  Case errorCase() const { return case_; }
  const char* what() const noexcept override;

 private:
  Case case_;
};

}  // namespace sonvella
