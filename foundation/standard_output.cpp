#include "foundation/standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/files.h"
#include "foundation/json_writer.h"

namespace sonvella {

void writeStdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      files::throwErrno("cannot write to standard output", "/dev/stdout", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void printJson(const nlohmann::json& value) { writeStdout(writeJson(value, kAgentJson) + "\n"); }

void writeStderrLine(std::string_view text) {
  std::string line = std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace sonvella
