// Exports one whole recording of a library to a file with exportAudio, then prints the peak
// resident memory of the process in KiB, for the export benchmark. With SECONDS, only the first
// SECONDS of every segment are exported: every segment is still proven, opened and decoded from,
// at a fraction of the encoding time.
// Usage: sonvella-export-bench LIBRARY RECORDING-ID OUTPUT.m4a [SECONDS]
#include <sys/resource.h>

#include <cstdio>
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "recording-library/audio_export.h"
#include "recording-library/phone_store.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: sonvella-export-bench LIBRARY RECORDING-ID OUTPUT.m4a [SECONDS]\n");
    return 2;
  }
  try {
    sonvella::LocalPhoneStore store{std::filesystem::path(argv[1])};
    auto record = store.loadRecord(argv[2]);
    if (!record.manifest) throw std::runtime_error("the recording has no manifest");
    std::vector<sonvella::LocalTimeRange> ranges{{0, record.manifest->durationSeconds}};
    if (argc == 5) {
      ranges.clear();
      double start = 0;
      for (const auto& segment : record.manifest->segments) {
        ranges.push_back({start, start + std::min(std::stod(argv[4]), segment.durationSeconds)});
        start += segment.durationSeconds;
      }
    }
    sonvella::exportAudio(*record.manifest, store.recordDirectory(argv[2]), ranges, argv[3], {}, store, argv[2]);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", usage.ru_maxrss);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
