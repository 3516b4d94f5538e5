#pragma once
// Where the user's CloudKit web auth token lives between runs: one file per container in a
// private folder of the app's own (0700, under $XDG_CONFIG_HOME), never in the library or in the
// state folder handed to agent clients. The token is a credential: it never appears in an error.
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/file_lock.h"

namespace sonvella::cloud {

struct WebAuthToken {
  std::string value;
  // False until the service has accepted the token once. A sign-in that hands over a token the
  // service then refuses means the account cannot use the web at all.
  bool proven = false;
  bool operator==(const WebAuthToken&) const = default;
};

class WebAuthTokenStore {
 public:
  explicit WebAuthTokenStore(std::filesystem::path file);

  // $XDG_CONFIG_HOME/sonvella/cloudkit (else ~/.config/sonvella/cloudkit).
  static std::filesystem::path defaultFolder();
  // The token file of one container in the default folder.
  static std::filesystem::path defaultFile(const std::string& containerID);

  const std::filesystem::path& file() const { return file_; }

  // nullopt when no token is stored. A token file that is a symbolic link, not a regular file,
  // owned by another user or open to group or others is refused (CloudError configuration),
  // as is a malformed one.
  std::optional<WebAuthToken> read() const;
  // Replaces the file atomically (0600), creating the folder 0700.
  void write(const WebAuthToken& token);
  void remove();

  // Serialises requests on one token across threads and processes: held from reading the token
  // until any new token of the answer is stored. The lock file sits beside the token file.
  FileLock& lock();

 private:
  std::filesystem::path file_;
  std::optional<FileLock> lock_;
};

// True for text a token may be: 1 to 4096 printable ASCII characters without spaces.
bool isPlausibleWebAuthToken(const std::string& text);

}  // namespace sonvella::cloud
