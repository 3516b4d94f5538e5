// sonvella-archive-sync: one receiver sync pass over a library, with the verification memory on
// or off, for timing the pass that finds nothing new.
// Usage: sonvella-archive-sync LIBRARY CLOUD on|off
#include <cstdio>
#include <cstring>
#include <exception>

#include "cloud-archive/archive_transport.h"
#include "cloud-archive/cloud_location.h"
#include "cloud-archive/recording_archive.h"

int main(int argc, char** argv) {
  using namespace sonvella;
  if (argc != 4 || (std::strcmp(argv[3], "on") != 0 && std::strcmp(argv[3], "off") != 0)) {
    std::fputs("usage: sonvella-archive-sync LIBRARY CLOUD on|off\n", stderr);
    return 2;
  }
  try {
    LocalPhoneStore store{std::filesystem::path(argv[1])};
    auto transport =
        std::make_shared<CloudKitArchiveTransport>(openCloudDatabase(std::string(argv[2])), RecordingArchive::downloadFolder(store));
    RecordingArchive archive(store, transport, RecordingArchive::Role::receiver,
                             ArchiveOptions{.verificationMemory = std::strcmp(argv[3], "on") == 0});
    archive.sync();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sonvella-archive-sync: %s\n", error.what());
    return 1;
  }
}
