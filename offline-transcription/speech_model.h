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

// A model file made on this machine from a downloaded one, instead of being downloaded itself.
// The program's manifest names it; the verified manifest of an installed model also records the
// size and digest of the file that was made, which is what `status` checks it against (the
// engine's arithmetic may differ between processors, so the digest cannot be pinned).
struct SpeechModelDerivedFile {
  std::string path;          // "/"-separated, where the made file is installed
  std::string source;        // `path` of the manifest file it is made from
  std::string quantization;  // "q4_0"
  std::optional<std::int64_t> byteCount;
  std::optional<std::string> sha256;

  bool operator==(const SpeechModelDerivedFile&) const = default;
  nlohmann::json toJson() const;
  static SpeechModelDerivedFile fromJson(const nlohmann::json& json);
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
  std::vector<SpeechModelDerivedFile> derivedFiles;  // "derivedFiles", left out when empty

  bool operator==(const SpeechModelManifest&) const = default;
  nlohmann::json toJson() const;
  static SpeechModelManifest fromJson(const nlohmann::json& json);

  // Sum of `byteCount` over `files`: what a preparation downloads.
  std::int64_t totalBytes() const;
  // The derived file made from the file at `path`, if any.
  const SpeechModelDerivedFile* derivedFrom(const std::string& path) const;
  // The paths an installed model holds, in manifest order: each file's own path, or the path of
  // the file derived from it.
  std::vector<std::string> installedPaths() const;
};

// Progress of making a derived file, in preparation reports only.
struct SpeechModelDerivation {
  std::string path;
  std::string quantization;
  std::int64_t processedBytes = 0;  // of the source file, read so far
  std::int64_t totalBytes = 0;      // the source file's size

  bool operator==(const SpeechModelDerivation&) const = default;
  nlohmann::json toJson() const;
  static SpeechModelDerivation fromJson(const nlohmann::json& json);
};

struct SpeechModelStatus {
  std::string modelID;
  bool ready = false;
  int verifiedFiles = 0;
  int totalFiles = 0;
  std::int64_t verifiedBytes = 0;
  std::int64_t totalBytes = 0;
  // Present while a preparation makes a derived file; `verifiedFiles` then counts the files
  // before the one it is made from.
  std::optional<SpeechModelDerivation> deriving;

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

// Bytes a preparation downloads for the compiled manifest (every file, once): the download size
// to show before the model is prepared.
std::int64_t speechModelDownloadBytes();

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

  // Verifies every installed file afresh (reads and hashes them all); a derived file against
  // the record in the installed folder's verified manifest, which must otherwise equal the
  // compiled manifest. A manifest file counts as verified when the file derived from it does.
  // Never fails.
  SpeechModelStatus status() const;

  // The manifest of the installed model as recorded at installation (derived files with their
  // made sizes and digests), read without hashing anything; nothing when no model is installed.
  std::optional<SpeechModelManifest> installedManifest() const;

  // Downloads what the staging folder lacks, makes the derived files (recording each one's size
  // and digest, then removing its source download), verifies everything and installs the model.
  // `progress` gets one report per manifest file and one at the end, in order, on this thread,
  // plus reports with `deriving` while a derived file is made (at its start, about every 5% of
  // its source and at its end). A derived file already made and recorded in the staging folder
  // is kept; one interrupted while being made is made again from the staged source.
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

// A transfer that failed below HTTP (DNS, TLS, connection, stall, time-out); carries the client's text.
class ModelDownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sonvella
