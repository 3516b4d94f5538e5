// Drives one full change fetch of the "Recordings" zone (small fields, pages of 200), as the
// archive's zone read does.
//   seed DATABASE COUNT                 COUNT records with the small fields into a local cloud
//   local DATABASE                      the fetch straight from the local cloud
//   web ORIGIN CA_FILE API_TOKEN TOKEN_FILE [CURL_CONFIG]
//                                       the fetch through the Web Services client; with
//                                       CURL_CONFIG, also writes the same page requests for
//                                       `curl -K` (one process, one connection, as the client)
// Prints the number of records fetched.
#include <curl/curl.h>

#include <functional>
#include <iostream>

#include "foundation/json_writer.h"
#include "foundation/files.h"
#include "platform/cloud/cloudkit_web_services_database.h"
#include "platform/cloud/local_cloud_database.h"

using namespace sonvella;
using namespace sonvella::cloud;
namespace fs = std::filesystem;

namespace {

const std::string kZone = "Recordings";
const std::vector<std::string> kSmallKeys = {"payload", "recordingID", "sha256"};

// Pages of the whole zone; calls `page` with the token each request was sent with.
size_t fetchAll(CloudDatabase& db, const std::function<void(const std::optional<std::string>&)>& page) {
  std::map<std::string, CloudRecord> records;
  std::optional<std::string> token;
  for (;;) {
    if (page) page(token);
    CloudZoneChanges changes = db.fetchZoneChanges(kZone, token, kSmallKeys, 200, {});
    for (auto& record : changes.modified) records[record.recordName] = std::move(record);
    for (const auto& name : changes.deleted) records.erase(name);
    token = changes.syncToken;
    if (!changes.moreComing) break;
  }
  return records.size();
}

std::string configText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "seed") {
      LocalCloudDatabase db(args[1]);
      db.saveZone(kZone, {});
      int count = std::stoi(args[2]);
      for (int i = 0; i < count; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i * 7919);
        // A recording's archive payload is its manifest: about 600 bytes of JSON.
        std::string payload = R"({"manifest":{"id":")" + std::string(id) +
                              R"(","revision":3,"segments":[{"filename":"segment-0000.m4a","sha256":")" +
                              std::string(64, 'a' + i % 6) + R"(","byteCount":1440000,"duration":300}],)" +
                              R"("startedAt":"2026-12-13T08:00:00.000Z","sampleRate":24000,"channels":1},)" +
                              R"("title":"Weekly planning meeting with the design team","updatedAt":"2026-12-13T09:00:00.000Z"})";
        db.saveRecord(kZone, CloudRecord{id, "Recording", std::nullopt,
                                         {{"payload", CloudBytes{payload}}, {"recordingID", std::string(id)}}},
                      {});
      }
      std::cout << count << "\n";
      return 0;
    }
    if (args.size() == 2 && args[0] == "local") {
      LocalCloudDatabase db(args[1]);
      std::cout << fetchAll(db, nullptr) << "\n";
      return 0;
    }
    if ((args.size() == 5 || args.size() == 6) && args[0] == "web") {
      CloudKitWebServicesConfiguration configuration;
      configuration.serviceURL = args[1];
      configuration.certificateAuthorities = args[2];
      configuration.apiToken = args[3];
      configuration.containerID = "iCloud.app.sonvella.Bench";
      configuration.environment = "development";
      CloudKitWebServicesDatabase db(configuration, WebAuthTokenStore(args[4]));
      std::string config;
      std::function<void(const std::optional<std::string>&)> page;
      if (args.size() == 6) {
        std::string token = db.tokenStore().read().value().value;
        char* escapedApi = curl_easy_escape(nullptr, args[3].data(), static_cast<int>(args[3].size()));
        char* escapedUser = curl_easy_escape(nullptr, token.data(), static_cast<int>(token.size()));
        std::string url = args[1] + "/database/1/" + configuration.containerID +
                          "/development/private/changes/zone?ckAPIToken=" + escapedApi + "&ckWebAuthToken=" + escapedUser;
        curl_free(escapedApi);
        curl_free(escapedUser);
        page = [&config, url, ca = args[2]](const std::optional<std::string>& syncToken) {
          // The same body the client sends for this page.
          nlohmann::json zone = {{"zoneID", {{"zoneName", kZone}}}, {"resultsLimit", 200}, {"desiredKeys", kSmallKeys}};
          if (syncToken) zone["syncToken"] = *syncToken;
          std::string body = writeJson({{"zones", nlohmann::json::array({zone})}});
          if (!config.empty()) config += "next\n";
          config += "url = " + configText(url) + "\ndata-binary = " + configText(body) +
                    "\nheader = \"Content-Type: application/json\"\ncacert = " + configText(ca) +
                    "\noutput = \"/dev/null\"\nsilent\nfail\n";
        };
      }
      std::cout << fetchAll(db, page) << "\n";
      if (args.size() == 6) files::writeFileAtomically(args[5], config, 0600);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "sonvella-cloud-fetch-bench: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: sonvella-cloud-fetch-bench seed DATABASE COUNT | local DATABASE | "
               "web ORIGIN CA_FILE API_TOKEN TOKEN_FILE [CURL_CONFIG]\n";
  return 2;
}
