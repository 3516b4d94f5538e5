// Segment intake for bench/intake/run.
//   sonvella-intake-bench manifest FOLDER ID   prints a finalized manifest of the folder's
//                                              segment-NNNN.m4a files (300 s each)
//   sonvella-intake-bench receive LIBRARY MANIFEST FOLDER
//                                              accepts the manifest, then receiveSegment of every
//                                              file of FOLDER, in order, in one process
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "recording-library/phone_store.h"

using namespace sonvella;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "manifest" && argc == 4) {
      LocalManifest manifest;
      manifest.id = argv[3];
      manifest.recordedAt = "2026-03-01T00:00:00.000Z";
      manifest.finalized = true;
      manifest.revision = 1;
      for (std::int64_t i = 0; fs::exists(fs::path(argv[2]) / segmentFilename(i)); ++i) {
        fs::path file = fs::path(argv[2]) / segmentFilename(i);
        manifest.segments.push_back({i, segmentFilename(i), fileDigest(file),
                                     300.0, static_cast<std::int64_t>(fs::file_size(file)), 24000.0, "aac-lc"});
        manifest.durationSeconds += 300.0;
      }
      std::cout << writeJson(manifest.toJson()) << "\n";
      return 0;
    }
    if (mode == "receive" && argc == 5) {
      LocalPhoneStore store{fs::path(argv[2])};
      auto manifest = LocalManifest::fromJson(parseJson(files::readFile(argv[3])));
      store.intake().acceptManifest(manifest);
      for (const auto& segment : manifest.segments)
        store.intake().receiveSegment(segment, manifest.id, std::nullopt, fs::path(argv[4]) / segment.filename);
      return 0;
    }
    std::fputs("usage: sonvella-intake-bench manifest FOLDER ID | receive LIBRARY MANIFEST FOLDER\n", stderr);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
