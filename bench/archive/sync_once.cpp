// sonvella-archive-sync: one receiver sync pass over a library, with the verification memory on
// or off, for timing the pass that finds nothing new. With "count" it also prints how many cloud
// operations the pass asked for (each one request of the Web Services client) and how long it
// took, as one JSON line on standard output.
// Usage: sonvella-archive-sync LIBRARY CLOUD on|off [count]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>

#include "cloud-archive/archive_transport.h"
#include "cloud-archive/cloud_location.h"
#include "cloud-archive/recording_archive.h"
#include "foundation/json_writer.h"

namespace {

using namespace sonvella;

class CountingCloudDatabase : public cloud::CloudDatabase {
 public:
  explicit CountingCloudDatabase(std::shared_ptr<cloud::CloudDatabase> inner) : inner_(std::move(inner)) {}

  cloud::CloudAccountStatus accountStatus(std::stop_token stop) override {
    ++counts["accountStatus"];
    return inner_->accountStatus(stop);
  }
  std::string currentUserRecordName(std::stop_token stop) override {
    ++counts["currentUserRecordName"];
    return inner_->currentUserRecordName(stop);
  }
  void saveZone(const std::string& zone, std::stop_token stop) override {
    ++counts["saveZone"];
    inner_->saveZone(zone, stop);
  }
  void saveZoneSubscription(const std::string& id, const std::string& zone, std::stop_token stop) override {
    ++counts["saveZoneSubscription"];
    inner_->saveZoneSubscription(id, zone, stop);
  }
  cloud::CloudRecord fetchRecord(const std::string& zone, const std::string& name, std::stop_token stop) override {
    ++counts["fetchRecord"];
    return inner_->fetchRecord(zone, name, stop);
  }
  std::vector<cloud::CloudRecordResult> fetchRecords(const std::string& zone, const std::vector<std::string>& names,
                                                     std::stop_token stop) override {
    counts["fetchRecords"] += static_cast<int>((names.size() + 199) / 200);  // one request per 200 names
    return inner_->fetchRecords(zone, names, stop);
  }
  cloud::CloudRecord saveRecord(const std::string& zone, const cloud::CloudRecord& record,
                                std::stop_token stop) override {
    ++counts["saveRecord"];
    return inner_->saveRecord(zone, record, stop);
  }
  void deleteRecord(const std::string& zone, const std::string& name, std::stop_token stop) override {
    ++counts["deleteRecord"];
    inner_->deleteRecord(zone, name, stop);
  }
  cloud::CloudZoneChanges fetchZoneChanges(const std::string& zone, const std::optional<std::string>& token,
                                           const std::vector<std::string>& keys, int limit,
                                           std::stop_token stop) override {
    ++counts["fetchZoneChanges"];
    return inner_->fetchZoneChanges(zone, token, keys, limit, stop);
  }
  std::string fetchAsset(const cloud::CloudAsset& asset, const std::filesystem::path& destination,
                         std::stop_token stop) override {
    ++counts["fetchAsset"];
    return inner_->fetchAsset(asset, destination, stop);
  }

  std::map<std::string, int> counts;

 private:
  std::shared_ptr<cloud::CloudDatabase> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  bool count = argc == 5 && std::strcmp(argv[4], "count") == 0;
  if ((argc != 4 && !count) || (std::strcmp(argv[3], "on") != 0 && std::strcmp(argv[3], "off") != 0)) {
    std::fputs("usage: sonvella-archive-sync LIBRARY CLOUD on|off [count]\n", stderr);
    return 2;
  }
  try {
    LocalPhoneStore store{std::filesystem::path(argv[1])};
    auto database = std::make_shared<CountingCloudDatabase>(openCloudDatabase(std::string(argv[2])));
    auto transport = std::make_shared<CloudKitArchiveTransport>(database, RecordingArchive::downloadFolder(store));
    RecordingArchive archive(store, transport, RecordingArchive::Role::receiver,
                             ArchiveOptions{.verificationMemory = std::strcmp(argv[3], "on") == 0});
    auto started = std::chrono::steady_clock::now();
    ArchiveSyncReport report = archive.sync();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (count) {
      int requests = 0;
      for (const auto& [name, n] : database->counts) requests += n;
      nlohmann::json line = {{"requests", requests},
                             {"operations", database->counts},
                             {"seconds", seconds},
                             {"failures", report.failures.size()}};
      std::printf("%s\n", writeJson(line, kCompactJson).c_str());
    }
    return report.failures.empty() ? 0 : 3;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sonvella-archive-sync: %s\n", error.what());
    return 1;
  }
}
