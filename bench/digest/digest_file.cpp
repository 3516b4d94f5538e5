// Prints fileDigest of each argument in sha256sum's format, so the benchmark can compare both.
#include <cstdio>
#include <exception>

#include "recording-library/records.h"

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; ++i) std::printf("%s  %s\n", sonvella::fileDigest(argv[i]).c_str(), argv[i]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
