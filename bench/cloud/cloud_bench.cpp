// A full change fetch of one zone with the archive's small fields, as the archive reads the cloud
// on every sync: desired keys "payload", "recordingID" and "sha256", pages of 200.
//
//   sonvella-cloud-bench populate DATABASE COUNT   fills zone "Recordings" with COUNT records
//   sonvella-cloud-bench fetch-local DATABASE [RUNS]
//       fetches the whole zone from LocalCloudDatabase RUNS times in this process; prints the record
//       count, the payload bytes, the median and best wall time of one full fetch and its median
//       CPU time (steadier than wall time on a shared machine)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "platform/cloud/local_cloud_database.h"

using namespace sonvella;
using namespace sonvella::cloud;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kZone = "Recordings";
const std::vector<std::string> kSmallKeys = {"payload", "recordingID", "sha256"};

int usage() {
  std::fprintf(stderr, "usage: sonvella-cloud-bench populate DATABASE COUNT | fetch-local DATABASE [RUNS]\n");
  return 2;
}

// A record the size of the archive's: a compact JSON payload of a few hundred bytes.
CloudRecord benchRecord(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", i, i);
  std::string payload = std::string("{\"manifest\":{\"id\":\"") + id +
                        "\",\"revision\":3,\"segments\":[{\"filename\":\"segment-0000.m4a\",\"sha256\":\"" +
                        sha256Hex(id) + "\",\"size\":2400000}],\"startedAt\":\"2026-12-13T08:00:00.000Z\"}," +
                        "\"title\":\"Morning walk\",\"updatedAt\":\"2026-12-13T09:00:00.000Z\"}";
  return CloudRecord{id, "Recording", std::nullopt,
                     {{"payload", CloudBytes{payload}}, {"recordingID", std::string(id)}, {"sha256", sha256Hex(payload)}}};
}

double cpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct FetchResult {
  size_t records = 0;
  size_t payloadBytes = 0;
};

FetchResult fetchAll(CloudDatabase& db) {
  FetchResult result;
  std::optional<std::string> token;
  for (;;) {
    CloudZoneChanges page = db.fetchZoneChanges(kZone, token, kSmallKeys, 200, {});
    for (const auto& record : page.modified) {
      ++result.records;
      if (const auto* payload = record.bytesField("payload")) result.payloadBytes += payload->data.size();
    }
    token = page.syncToken;
    if (!page.moreComing) return result;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string command = argv[1];
  try {
    if (command == "populate" && argc == 4) {
      LocalCloudDatabase db(argv[2]);
      db.saveZone(kZone, {});
      int count = std::atoi(argv[3]);
      for (int i = 0; i < count; ++i) db.saveRecord(kZone, benchRecord(i), {});
      return 0;
    }
    if (command == "fetch-local" && argc <= 4) {
      int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;
      LocalCloudDatabase db(argv[2]);
      std::vector<double> ms, cpu;
      FetchResult result;
      for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        double cpuStart = cpuMs();
        result = fetchAll(db);
        cpu.push_back(cpuMs() - cpuStart);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::sort(ms.begin(), ms.end());
      std::sort(cpu.begin(), cpu.end());
      std::printf("records %zu payload-bytes %zu median-ms %.2f best-ms %.2f median-cpu-ms %.2f\n", result.records,
                  result.payloadBytes, ms[ms.size() / 2], ms.front(), cpu[cpu.size() / 2]);
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sonvella-cloud-bench: %s\n", error.what());
    return 1;
  }
  return usage();
}
