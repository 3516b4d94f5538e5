#pragma once
// What a person reads when receiving, exporting or releasing fails: one table from every error
// case of the cloud, the transport, the archive, audio and files to its Chinese text. The English
// detail is for `--verbose` and the app's log only.
#include <exception>
#include <string>

namespace sonvella {

struct UserMessage {
  std::string text;    // Chinese, names the real cause; empty for a cancellation (never shown)
  std::string detail;  // the error's own English text, for diagnostics
};

UserMessage userMessage(std::exception_ptr error);
UserMessage userMessage(const std::exception& error);

}  // namespace sonvella
