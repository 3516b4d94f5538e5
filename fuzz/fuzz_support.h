#pragma once
// What every harness shares: a private folder for the process's lifetime and a state folder with
// a grant, made once before the first input.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent-bridge/access.h"

namespace sonvella::fuzzing {

// A folder removed when the process ends normally.
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "sonvella-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::filesystem::path made = pattern;
    std::filesystem::create_directories(made / "library");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchFolder(), ignored);
    });
    return made;
  }();
  return folder;
}

inline std::filesystem::path stateFolder() { return scratchFolder() / "state"; }
inline std::filesystem::path libraryFolder() { return scratchFolder() / "library"; }
inline std::filesystem::path credentialOf(const std::string& client) {
  return stateFolder() / "credentials" / (client + ".json");
}

// A grant for the whole library to `client`, made once.
inline void grantLibrary(const std::string& client) { AgentAccessController(stateFolder()).grant(client, true, {}); }

inline std::string_view bytesOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with the input saved, as for a crash: the property the harness checks broke.
[[noreturn]] inline void propertyBroken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace sonvella::fuzzing
