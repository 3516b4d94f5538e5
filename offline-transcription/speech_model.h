#pragma once
// The local speech model: downloaded once into the state folder from pinned addresses, proven
// file by file against a manifest compiled into the program, installed with one rename.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonvella {

struct SpeechModelFile {
  std::string path;  // "/"-separated, below "model/" or "tokenizer/"
  std::string url;
  std::int64_t byteCount = 0;
  std::string sha256;

  bool operator==(const SpeechModelFile&) const = default;
  nlohmann::json toJson() const;
  static SpeechModelFile fromJson(const nlohmann::json& json);
};

struct SpeechModelManifest {
  int schemaVersion = 1;
  std::string modelID;
  std::string engineVersion;
  std::string modelRepository;
  std::string modelRevision;
  std::string tokenizerRepository;
  std::string tokenizerRevision;
  std::vector<SpeechModelFile> files;

  bool operator==(const SpeechModelManifest&) const = default;
  nlohmann::json toJson() const;
  static SpeechModelManifest fromJson(const nlohmann::json& json);
};

struct SpeechModelStatus {
  std::string modelID;
  bool ready = false;
  int verifiedFiles = 0;
  int totalFiles = 0;
  std::int64_t verifiedBytes = 0;
  std::int64_t totalBytes = 0;

  bool operator==(const SpeechModelStatus&) const = default;
  nlohmann::json toJson() const;
  static SpeechModelStatus fromJson(const nlohmann::json& json);
};

// Where the model comes from: the manifest text and the one host its addresses may name.
struct SpeechModelSource {
  std::string manifestJSON;
  std::string hubHost;
  // Certificate authorities to trust instead of the system's; only the test build sets it.
  std::optional<std::filesystem::path> certificateAuthorities;
};

// The source compiled into this program. The shipped tool links the hub's pinned manifest; the
// test build of the tool links its own definition in place of it.
const SpeechModelSource& compiledSpeechModelSource();

// "models" under the state folder, and inside it the installed model folder.
std::filesystem::path speechModelsFolder(const std::filesystem::path& stateRoot);
std::filesystem::path installedSpeechModelFolder(const std::filesystem::path& stateRoot,
                                                 const SpeechModelSource& source = compiledSpeechModelSource());

class LocalSpeechModel {
 public:
  explicit LocalSpeechModel(std::filesystem::path stateRoot, SpeechModelSource source = compiledSpeechModelSource());

  const std::filesystem::path& stateRoot() const { return stateRoot_; }
  SpeechModelManifest manifest() const;
  // The installed model folder, "models/<modelID>" under the state folder.
  std::filesystem::path installedFolder() const;

  // Verifies every installed file afresh (reads and hashes them all). Never fails.
  SpeechModelStatus status() const;

  // Downloads what the staging folder lacks, verifies everything and installs the model.
  // `progress` gets one report per manifest file and one at the end, in order, on this thread.
  // `checkCanceled` (optional) throws to stop before the next file; staged files stay.
  // Fails with BridgeError unsafePath, unsupported (preparation already running) or
  // modelIntegrity; transport and file errors pass through.
  void prepare(const std::function<void(const SpeechModelStatus&)>& progress,
               const std::function<void()>& checkCanceled = {}) const;

  // For a process that prepares: SIGINT and SIGTERM remove the partial download (hundreds of
  // megabytes) before the process ends as the signal would end it. Stale ones of a killed
  // process are removed by the next preparation.
  static void removePartialFilesOnInterrupt();

 private:
  std::filesystem::path stateRoot_;
  SpeechModelSource source_;
};

// A transfer that failed below HTTP (DNS, TLS, connection, time-out); carries libcurl's text.
class ModelDownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sonvella
