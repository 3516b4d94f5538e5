// The Web Services half of the cloud fetch benchmark: one full change fetch of the "Recordings"
// zone (small fields, pages of 200) through CloudKitWebServicesDatabase, doing what
// `sonvella-cloud-bench fetch-local` does with each page.
//   web ORIGIN CA_FILE API_TOKEN TOKEN_FILE [CURL_CONFIG]
// With CURL_CONFIG, also writes the page requests it sent for `curl -K` (one process, one
// reused connection, as the client). Prints the number of records fetched.
#include <cstdlib>
#include <curl/curl.h>

#include <functional>
#include <iostream>

#include "foundation/json_writer.h"
#include "foundation/files.h"
#include "platform/cloud/cloudkit_web_services_database.h"

using namespace sonvella;
using namespace sonvella::cloud;
namespace fs = std::filesystem;

namespace {

const std::string kZone = "Recordings";
const std::vector<std::string> kSmallKeys = {"payload", "recordingID", "sha256"};

// Pages of the whole zone; calls `page` with the token each request is sent with.
size_t fetchAll(CloudDatabase& db, const std::function<void(const std::optional<std::string>&)>& page) {
  size_t records = 0;
  size_t payloadBytes = 0;
  std::optional<std::string> token;
  for (;;) {
    if (page) page(token);
    CloudZoneChanges changes = db.fetchZoneChanges(kZone, token, kSmallKeys, 200, {});
    for (const auto& record : changes.modified) {
      ++records;
      if (const auto* payload = record.bytesField("payload")) payloadBytes += payload->data.size();
    }
    token = changes.syncToken;
    if (!changes.moreComing) break;
  }
  return payloadBytes > 0 ? records : 0;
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
    if ((args.size() == 5 || args.size() == 6) && args[0] == "web") {
      CloudKitWebServicesConfiguration configuration;
      configuration.serviceURL = args[1];
      configuration.certificateAuthorities = args[2];
      configuration.apiToken = args[3];
      configuration.containerID = "iCloud.app.sonvella.Bench";
      configuration.environment = "development";
      // SONVELLA_BENCH_PLAIN=1: plain answers, as the curl anchor gets them.
      if (const char* plain = std::getenv("SONVELLA_BENCH_PLAIN"); plain && std::string(plain) == "1")
        configuration.acceptCompressedAnswers = false;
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
  std::cerr << "usage: sonvella-cloud-fetch-bench web ORIGIN CA_FILE API_TOKEN TOKEN_FILE [CURL_CONFIG]\n";
  return 2;
}
