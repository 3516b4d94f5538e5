#include "cloud-archive/cloud_location.h"

#include <cstdlib>
#include <filesystem>

#include "platform/cloud/local_cloud_database.h"

namespace sonvella {

cloud::CloudKitWebServicesConfiguration webServicesConfiguration(const std::optional<std::string>& serviceURL) {
  auto configuration = cloud::CloudKitWebServicesConfiguration::fromBuildSettings();
  if (serviceURL) configuration.serviceURL = *serviceURL;
  if (const char* ca = std::getenv("SONVELLA_CLOUD_CA_FILE"); ca && *ca) configuration.certificateAuthorities = ca;
  return configuration;
}

CloudLocationError notHttpsLocation(const std::string& location) {
  return CloudLocationError("云端地址必须是 https:// 开头的地址：" + location);
}

std::shared_ptr<cloud::CloudDatabase> openCloudDatabase(const std::optional<std::string>& location,
                                                        CloudCreation creation) {
  if (!location || location->starts_with("https://")) {
    auto configuration = webServicesConfiguration(location);
    // The token file depends on the container, so it is worked out before the next line moves the
    // configuration away.
    cloud::WebAuthTokenStore tokens(cloud::WebAuthTokenStore::defaultFile(configuration.containerID));
    return std::make_shared<cloud::CloudKitWebServicesDatabase>(std::move(configuration), std::move(tokens));
  }
  if (location->find("://") != std::string::npos)
    throw notHttpsLocation(*location);
  if (creation == CloudCreation::createIfMissing)
    return std::make_shared<cloud::LocalCloudDatabase>(*location, cloud::LocalCloudDatabase::Opening::createIfMissing);
  std::error_code error;
  // With an error code, a failed lookup counts as not found instead of throwing a filesystem
  // error.
  if (!std::filesystem::is_regular_file(*location, error) || std::filesystem::file_size(*location, error) == 0)
    throw CloudLocationError("找不到这个云端数据库：" + *location);
  return std::make_shared<cloud::LocalCloudDatabase>(*location, cloud::LocalCloudDatabase::Opening::existingOnly);
}

}  // namespace sonvella
