#pragma once
// The two clouds the archive runs against in tests: the embedded database used directly, and the
// Web Services client talking to sonvella-cloud-server over HTTPS. Either way `direct` is a handle
// on the same database file, for what a test does to the cloud behind the client's back (forged
// or dropped records, another account, an account status); WAL and the busy timeout make sharing
// the file with the server safe.
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/digest.h"
#include "platform/cloud/cloud_sign_in.h"
#include "platform/cloud/cloudkit_web_services_database.h"
#include "platform/cloud/local_cloud_database.h"
#include "tests/support/cloud_server_process.h"

namespace sonvella::testing {

enum class ArchiveCloudBackend { local, webServices };

inline std::string archiveCloudBackendName(ArchiveCloudBackend backend) {
  return backend == ArchiveCloudBackend::local ? "Local" : "WebServices";
}

struct ArchiveCloud {
  virtual ~ArchiveCloud() = default;
  std::shared_ptr<cloud::CloudDatabase> database;  // what the archive talks to
  std::shared_ptr<cloud::LocalCloudDatabase> direct;
};

inline const std::string kTestContainer = "iCloud.app.sonvella.Test";

// A server over `folder`/cloud.sqlite and a signed-in client with its own token file.
struct WebArchiveCloud : ArchiveCloud {
  explicit WebArchiveCloud(const std::filesystem::path& folder, const std::filesystem::path& serverBinary)
      : certificate(TestCertificate::make(folder / "tls")),
        apiToken(base64Encode(secureRandomBytes(12))),
        server(serverBinary, folder / "cloud.sqlite", certificate, apiToken, kTestContainer) {
    configuration.serviceURL = server.origin();
    configuration.containerID = kTestContainer;
    configuration.environment = "development";
    configuration.apiToken = apiToken;
    configuration.certificateAuthorities = certificate.certificate;
    configuration.connectTimeout = std::chrono::seconds(10);
    configuration.stallTimeout = std::chrono::seconds(10);
    auto client = std::make_shared<cloud::CloudKitWebServicesDatabase>(
        configuration, cloud::WebAuthTokenStore(folder / "token" / (kTestContainer + ".token")));
    cloud::CloudSignIn signIn(*client);
    auto url = signIn.signInURL({});
    if (url) signIn.complete(server.followSignIn(*url), {});
    database = client;
    direct = std::make_shared<cloud::LocalCloudDatabase>(folder / "cloud.sqlite");
  }
  // The client goes first: a server stopped under an open keep-alive connection waits it out.
  ~WebArchiveCloud() override {
    database.reset();
    direct.reset();
  }

  TestCertificate certificate;
  std::string apiToken;
  CloudServerProcess server;
  cloud::CloudKitWebServicesConfiguration configuration;
};

inline std::unique_ptr<ArchiveCloud> makeArchiveCloud(ArchiveCloudBackend backend, const std::filesystem::path& folder,
                                                      const std::filesystem::path& serverBinary) {
  if (backend == ArchiveCloudBackend::webServices) return std::make_unique<WebArchiveCloud>(folder, serverBinary);
  auto made = std::make_unique<ArchiveCloud>();
  made->direct = std::make_shared<cloud::LocalCloudDatabase>(folder / "cloud.sqlite");
  made->database = made->direct;
  return made;
}

}  // namespace sonvella::testing
