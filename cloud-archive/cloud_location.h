#pragma once
// The cloud a command works against, as named on its command line.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/cloud/cloud_database.h"
#include "platform/cloud/cloudkit_web_services_database.h"

namespace sonvella {

// The Web Services settings for `serviceURL` (nullopt: the user's iCloud): the build's container,
// environment and API token, each overridable by its environment variable, and
// SONVELLA_CLOUD_CA_FILE as the certificate authorities to trust (a local server's test CA).
cloud::CloudKitWebServicesConfiguration webServicesConfiguration(const std::optional<std::string>& serviceURL);

// A --cloud file that names no cloud database; what() is the person's Chinese sentence.
class CloudLocationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The refusal of a --cloud address whose scheme is not https ("http://…", "file://…").
CloudLocationError notHttpsLocation(const std::string& location);

// Only the phone simulator and the test tools make a new embedded cloud.
enum class CloudCreation { existingOnly, createIfMissing };

// `location` absent: the user's iCloud through CloudKit Web Services, with the token stored in the
// app's private folder. An "https://" address: a server speaking the same protocol
// (sonvella-cloud-server). Anything else: the file of an embedded cloud database, which must exist
// unless `creation` allows making it (CloudLocationError "找不到这个云端数据库：…"). Any other
// scheme ("http://", "file://") is refused rather than taken for a file name.
std::shared_ptr<cloud::CloudDatabase> openCloudDatabase(const std::optional<std::string>& location,
                                                        CloudCreation creation = CloudCreation::existingOnly);

}  // namespace sonvella
