// Exports one whole recording of a library to a file with exportAudio, then prints the peak
// resident memory of the process in KiB, for the export benchmark.
// Usage: sonvella-export-bench LIBRARY RECORDING-ID OUTPUT.m4a
#include <sys/resource.h>

#include <cstdio>
#include <exception>

#include "recording-library/audio_export.h"
#include "recording-library/phone_store.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sonvella-export-bench LIBRARY RECORDING-ID OUTPUT.m4a\n");
    return 2;
  }
  try {
    sonvella::LocalPhoneStore store{std::filesystem::path(argv[1])};
    auto record = store.loadRecord(argv[2]);
    if (!record.manifest) throw std::runtime_error("the recording has no manifest");
    sonvella::exportAudio(*record.manifest, store.recordDirectory(argv[2]), {{0, record.manifest->durationSeconds}},
                          argv[3], {}, store, argv[2]);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", usage.ru_maxrss);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
