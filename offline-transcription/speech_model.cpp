#include "offline-transcription/speech_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "foundation/digest.h"
#include "foundation/file_lock.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "foundation/process.h"
#include "foundation/uuid.h"
#include "platform/http/https_client.h"
#include "platform/speech/model_quantizer.h"

namespace sonvella {
namespace fs = std::filesystem;

nlohmann::json SpeechModelFile::toJson() const {
  return {{"path", path}, {"url", url}, {"byteCount", byteCount}, {"sha256", sha256}};
}

SpeechModelFile SpeechModelFile::fromJson(const nlohmann::json& json) {
  expectObject(json);
  return SpeechModelFile{required<std::string>(json, "path"), required<std::string>(json, "url"),
                         required<std::int64_t>(json, "byteCount"), required<std::string>(json, "sha256")};
}

nlohmann::json SpeechModelDerivedFile::toJson() const {
  nlohmann::json json = {{"path", path}, {"source", source}, {"quantization", quantization}};
  putOptional(json, "byteCount", byteCount);
  putOptional(json, "sha256", sha256);
  return json;
}

SpeechModelDerivedFile SpeechModelDerivedFile::fromJson(const nlohmann::json& json) {
  expectObject(json);
  return SpeechModelDerivedFile{required<std::string>(json, "path"), required<std::string>(json, "source"),
                                required<std::string>(json, "quantization"),
                                optional<std::int64_t>(json, "byteCount"), optional<std::string>(json, "sha256")};
}

nlohmann::json SpeechModelManifest::toJson() const {
  nlohmann::json json = {{"schemaVersion", schemaVersion},       {"modelID", modelID},
                         {"engineVersion", engineVersion},       {"modelRepository", modelRepository},
                         {"modelRevision", modelRevision},       {"tokenizerRepository", tokenizerRepository},
                         {"tokenizerRevision", tokenizerRevision}, {"files", toJsonArray(files)}};
  if (!derivedFiles.empty()) json["derivedFiles"] = toJsonArray(derivedFiles);
  return json;
}

SpeechModelManifest SpeechModelManifest::fromJson(const nlohmann::json& json) {
  expectObject(json);
  return SpeechModelManifest{required<int>(json, "schemaVersion"),
                             required<std::string>(json, "modelID"),
                             required<std::string>(json, "engineVersion"),
                             required<std::string>(json, "modelRepository"),
                             required<std::string>(json, "modelRevision"),
                             required<std::string>(json, "tokenizerRepository"),
                             required<std::string>(json, "tokenizerRevision"),
                             required<std::vector<SpeechModelFile>>(json, "files"),
                             optional<std::vector<SpeechModelDerivedFile>>(json, "derivedFiles").value_or(
                                 std::vector<SpeechModelDerivedFile>{})};
}

std::int64_t SpeechModelManifest::totalBytes() const {
  std::int64_t total = 0;
  for (const SpeechModelFile& file : files) total += file.byteCount;
  return total;
}

const SpeechModelDerivedFile* SpeechModelManifest::derivedFrom(const std::string& path) const {
  for (const SpeechModelDerivedFile& derived : derivedFiles)
    if (derived.source == path) return &derived;
  return nullptr;
}

std::vector<std::string> SpeechModelManifest::installedPaths() const {
  std::vector<std::string> paths;
  for (const SpeechModelFile& file : files) {
    const SpeechModelDerivedFile* derived = derivedFrom(file.path);
    paths.push_back(derived ? derived->path : file.path);
  }
  return paths;
}

nlohmann::json SpeechModelDerivation::toJson() const {
  return {{"path", path}, {"quantization", quantization}, {"processedBytes", processedBytes}, {"totalBytes", totalBytes}};
}

SpeechModelDerivation SpeechModelDerivation::fromJson(const nlohmann::json& json) {
  expectObject(json);
  return SpeechModelDerivation{required<std::string>(json, "path"), required<std::string>(json, "quantization"),
                               required<std::int64_t>(json, "processedBytes"), required<std::int64_t>(json, "totalBytes")};
}

nlohmann::json SpeechModelStatus::toJson() const {
  nlohmann::json json = {{"modelID", modelID},       {"ready", ready},
                         {"verifiedFiles", verifiedFiles}, {"totalFiles", totalFiles},
                         {"verifiedBytes", verifiedBytes}, {"totalBytes", totalBytes}};
  if (deriving) json["deriving"] = deriving->toJson();
  return json;
}

SpeechModelStatus SpeechModelStatus::fromJson(const nlohmann::json& json) {
  expectObject(json);
  return SpeechModelStatus{required<std::string>(json, "modelID"),     required<bool>(json, "ready"),
                           required<int>(json, "verifiedFiles"),       required<int>(json, "totalFiles"),
                           required<std::int64_t>(json, "verifiedBytes"), required<std::int64_t>(json, "totalBytes"),
                           optional<SpeechModelDerivation>(json, "deriving")};
}

namespace {

constexpr const char* kBusyMessage = "模型正在准备，请稍后查看进度。";

[[noreturn]] void integrityFailure() { throw BridgeError(BridgeError::Case::modelIntegrity); }
[[noreturn]] void unsafePath() { throw BridgeError(BridgeError::Case::unsafePath); }

SpeechModelManifest decodeManifest(const SpeechModelSource& source) {
  return SpeechModelManifest::fromJson(parseJson(source.manifestJSON));
}

// A private folder (0700); a symbolic link or a non-folder in its place is refused.
void makePrivateFolder(const fs::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))) unsafePath();
  files::createDirectories(folder, 0700);
  if (::chmod(folder.c_str(), 0700) != 0) files::throwErrno("cannot set permissions", folder, errno);
}

bool fileVerifies(const SpeechModelFile& file, const fs::path& folder) {
  try {
    fs::path item = containedFileURL(file.path, folder, true);
    struct stat st{};
    if (::lstat(item.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::int64_t>(st.st_size) != file.byteCount) return false;
    return sha256FileHex(item) == file.sha256;
  } catch (...) {
    return false;
  }
}

constexpr const char* kVerifiedManifestName = "verified-manifest.json";

// `manifest` without what is recorded of the derived files made from it (their sizes and digests).
SpeechModelManifest withoutMadeFiles(SpeechModelManifest manifest) {
  for (SpeechModelDerivedFile& derived : manifest.derivedFiles) {
    derived.byteCount.reset();
    derived.sha256.reset();
  }
  return manifest;
}

// The manifest recorded in `folder` when it says what the compiled one says apart from the
// derived files' sizes and digests; nothing otherwise (missing, unreadable, another manifest).
std::optional<SpeechModelManifest> recordedManifest(const SpeechModelManifest& manifest, const fs::path& folder) {
  try {
    auto recorded = readBoundedJSON<SpeechModelManifest>(folder / kVerifiedManifestName, 1 << 20);
    if (withoutMadeFiles(recorded) != withoutMadeFiles(manifest)) return std::nullopt;
    return recorded;
  } catch (...) {
    return std::nullopt;
  }
}

// A derived file verifies against its record: size and digest, as any manifest file.
bool derivedVerifies(const SpeechModelDerivedFile* recorded, const fs::path& folder) {
  if (!recorded || !recorded->byteCount || !recorded->sha256) return false;
  return fileVerifies(SpeechModelFile{recorded->path, {}, *recorded->byteCount, *recorded->sha256}, folder);
}

// Whether manifest file `file` is in place in `folder`: itself, or the file derived from it as
// recorded in `recorded`.
bool entryVerifies(const SpeechModelManifest& manifest, const SpeechModelManifest* recorded,
                   const SpeechModelFile& file, const fs::path& folder) {
  if (!manifest.derivedFrom(file.path)) return fileVerifies(file, folder);
  return recorded && derivedVerifies(recorded->derivedFrom(file.path), folder);
}

SpeechModelStatus verifyFolder(const SpeechModelManifest& manifest, const fs::path& folder) {
  SpeechModelStatus status{manifest.modelID, false, 0, static_cast<int>(manifest.files.size()), 0, 0, std::nullopt};
  std::optional<SpeechModelManifest> recorded;
  if (!manifest.derivedFiles.empty()) recorded = recordedManifest(manifest, folder);
  for (const SpeechModelFile& file : manifest.files) {
    status.totalBytes += file.byteCount;
    if (entryVerifies(manifest, recorded ? &*recorded : nullptr, file, folder)) {
      status.verifiedFiles += 1;
      status.verifiedBytes += file.byteCount;
    }
  }
  status.ready = status.verifiedFiles == status.totalFiles;
  return status;
}

struct ParsedAddress {
  std::string scheme;
  std::string host;
};

std::optional<ParsedAddress> parseAddress(const std::string& address) {
  auto parts = http::schemeAndHost(address);
  if (!parts) return std::nullopt;
  return ParsedAddress{parts->first, parts->second};
}

// Removes a file, ignoring failure: cleanup on the way out must not hide the real error.
void removeQuietly(const fs::path& path) {
  if (!path.empty()) ::unlink(path.c_str());
}


constexpr const char* kDownloadPrefix = ".download-";

// Downloads of a preparation that was killed; only ever called under download.lock, so none of
// them belongs to a running preparation. Only the names are removed, never what a link names.
void removeStaleDownloads(const fs::path& models) {
  for (const auto& name : files::listFolderNames(models))
    if (name.rfind(kDownloadPrefix, 0) == 0) removeQuietly(models / name);
}

// The download client: the shared HTTPS client (one connection cache, no cookies or stored
// credentials, https only), redirects followed by hand so each hop's scheme is checked before it
// is contacted.
class ModelDownloader {
 public:
  explicit ModelDownloader(const SpeechModelSource& source) : client_(options(source)) {}

  // Downloads `address` into `destination` (created 0600, replaced). Returns the final status
  // and address. A body larger than `byteLimit` stops the transfer: it cannot be the file.
  struct Result {
    long status = 0;
    std::string finalAddress;
    bool oversized = false;
  };

  Result download(const std::string& address, const fs::path& destination, std::int64_t byteLimit) {
    Result result;
    std::string current = address;
    for (int hop = 0; hop <= kMaximumRedirects; ++hop) {
      auto parsed = parseAddress(current);
      if (!parsed || parsed->scheme != "https") integrityFailure();
      files::UniqueFd fd = files::openFile(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
      http::Request request;
      request.url = current;
      request.limit = byteLimit;
      request.onBody = [&](std::string_view bytes) { files::writeAll(fd.get(), bytes, destination); };
      http::Response response;
      try {
        response = client_.perform(request);
      } catch (const http::TransferError& error) {
        if (error.kind() == http::TransferError::Kind::oversized) {
          result.oversized = true;
          return result;
        }
        if (error.kind() == http::TransferError::Kind::notHttps) integrityFailure();
        throw ModelDownloadError(std::string("download failed: ") + error.what());
      }
      result.status = response.status;
      files::fsyncFd(fd.get(), destination);
      result.finalAddress = current;
      if (result.status < 300 || result.status > 399 || response.location.empty()) return result;
      current = response.location;
    }
    throw ModelDownloadError("download failed: too many redirects");
  }

 private:
  static constexpr int kMaximumRedirects = 10;

  static http::ClientOptions options(const SpeechModelSource& source) {
    http::ClientOptions options;
    options.certificateAuthorities = source.certificateAuthorities;
    options.connectTimeout = std::chrono::seconds(120);
    // No byte for 120 seconds ends the transfer, like a request time-out between packets.
    options.stallTimeout = std::chrono::seconds(120);
    return options;
  }

  http::Client client_;
};

// Copies `from` to a new file `to`, makes it 0600 and flushes it to disk.
void copyToPending(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::none);
  if (::chmod(to.c_str(), 0600) != 0) files::throwErrno("cannot set permissions", to, errno);
  files::UniqueFd fd = files::openFile(to, O_WRONLY | O_NOFOLLOW);
  files::fsyncFd(fd.get(), to);
}

// The platform's unknown file-write error, for a rename that fails.
[[noreturn]] void writeFailure(const fs::path& path, int error) {
  throw fs::filesystem_error("cannot write file", path, std::error_code(error, std::generic_category()));
}

// The private folders between `root` and `destination`'s folder.
void makePrivateParents(const fs::path& root, const fs::path& destination) {
  fs::path partial = root;
  for (const auto& piece : fs::relative(destination.parent_path(), root)) {
    if (piece == ".") continue;
    partial /= piece;
    makePrivateFolder(partial);
  }
}

fs::path stagedDestination(const std::string& path, const fs::path& staging) {
  try {
    return containedFileURL(path, staging, false);
  } catch (const BridgeError&) {
    unsafePath();
  }
}

// Downloads one manifest file from the hub, proves it and places it in the staging folder by
// rename. Every failure leaves nothing of it behind.
void downloadInto(ModelDownloader& downloader, const SpeechModelFile& file, const SpeechModelSource& source,
                  const fs::path& models, const fs::path& staging) {
  auto address = parseAddress(file.url);
  if (!address || address->scheme != "https" || address->host != source.hubHost) integrityFailure();
  const fs::path destination = stagedDestination(file.path, staging);
  const fs::path folder = destination.parent_path();
  makePrivateParents(staging, destination);

  // The download lands beside the staging folder, on the same disk, never in memory.
  fs::path temporary = models / (kDownloadPrefix + toUpperASCII(makeUUID()));
  RemovedOnTermination downloading(temporary);
  fs::path pending;
  try {
    auto result = downloader.download(file.url, temporary, file.byteCount);
    if (result.oversized || result.status != 200) integrityFailure();
    auto final = parseAddress(result.finalAddress);
    if (!final || final->scheme != "https") integrityFailure();
    struct stat st{};
    if (::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::int64_t>(st.st_size) != file.byteCount)
      integrityFailure();
    if (sha256FileHex(temporary) != file.sha256) integrityFailure();
    pending = folder / (".pending-" + toUpperASCII(makeUUID()));
    RemovedOnTermination copying(pending);
    copyToPending(temporary, pending);
    if (::rename(pending.c_str(), destination.c_str()) != 0) writeFailure(destination, errno);
  } catch (...) {
    removeQuietly(pending);
    removeQuietly(temporary);
    throw;
  }
  removeQuietly(pending);
  removeQuietly(temporary);
}

// Removes what the installed folder must not carry along: files of an earlier manifest (a model
// file of another quantization is hundreds of megabytes) and anything else that is neither a
// manifest file nor the verified manifest. Links are removed, never followed.
void removeStrayFiles(const fs::path& staging, const std::vector<std::string>& keep) {
  std::vector<fs::path> stray;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    const std::string relative = it->path().lexically_relative(staging).generic_string();
    if (relative == kVerifiedManifestName || std::find(keep.begin(), keep.end(), relative) != keep.end()) continue;
    stray.push_back(it->path());
  }
  for (const fs::path& path : stray) removeQuietly(path);
}

// Makes `derived` from the staged, verified `source` file: quantized into a pending file in the
// destination's folder, measured and hashed, then renamed into place. Pending files of a killed
// earlier attempt are removed first (only ever called under download.lock). Reports the start,
// about every 5% of the source, and the end. Returns the record with size and digest.
SpeechModelDerivedFile deriveFile(const SpeechModelFile& source, const SpeechModelDerivedFile& derived,
                                  const fs::path& staging, const std::function<void()>& checkCanceled,
                                  const std::function<void(const SpeechModelDerivation&)>& report) {
  const fs::path input = stagedDestination(source.path, staging);
  const fs::path destination = stagedDestination(derived.path, staging);
  const fs::path folder = destination.parent_path();
  makePrivateParents(staging, destination);
  for (const auto& name : files::listFolderNames(folder))
    if (name.rfind(".pending-", 0) == 0) removeQuietly(folder / name);

  SpeechModelDerivation step{derived.path, derived.quantization, 0, source.byteCount};
  report(step);
  const std::int64_t interval = std::max<std::int64_t>(1, source.byteCount / 20);
  std::int64_t nextReport = interval;
  const fs::path pending = folder / (".pending-" + toUpperASCII(makeUUID()));
  RemovedOnTermination making(pending);
  SpeechModelDerivedFile made = derived;
  try {
    const speech::QuantizedFile written =
        speech::quantizeModelFile(input, pending, derived.quantization, [&](std::int64_t processed, std::int64_t) {
          if (checkCanceled) checkCanceled();
          if (processed >= nextReport && processed < source.byteCount) {
            step.processedBytes = processed;
            report(step);
            nextReport = processed + interval;
          }
        });
    made.byteCount = written.byteCount;
    made.sha256 = written.sha256;
    if (::rename(pending.c_str(), destination.c_str()) != 0) writeFailure(destination, errno);
  } catch (...) {
    removeQuietly(pending);
    throw;
  }
  files::syncPath(folder);
  step.processedBytes = source.byteCount;
  report(step);
  return made;
}

}  // namespace

std::int64_t speechModelDownloadBytes() { return decodeManifest(compiledSpeechModelSource()).totalBytes(); }

fs::path speechModelsFolder(const fs::path& stateRoot) { return stateRoot / "models"; }

fs::path installedSpeechModelFolder(const fs::path& stateRoot, const SpeechModelSource& source) {
  return speechModelsFolder(stateRoot) / decodeManifest(source).modelID;
}

LocalSpeechModel::LocalSpeechModel(fs::path stateRoot, SpeechModelSource source)
    : stateRoot_(std::move(stateRoot)), source_(std::move(source)) {}

SpeechModelManifest LocalSpeechModel::manifest() const { return decodeManifest(source_); }

fs::path LocalSpeechModel::installedFolder() const { return installedSpeechModelFolder(stateRoot_, source_); }

SpeechModelStatus LocalSpeechModel::status() const {
  SpeechModelManifest m = manifest();
  return verifyFolder(m, speechModelsFolder(stateRoot_) / m.modelID);
}

std::optional<SpeechModelManifest> LocalSpeechModel::installedManifest() const {
  SpeechModelManifest m = manifest();
  const fs::path folder = speechModelsFolder(stateRoot_) / m.modelID;
  if (!m.derivedFiles.empty()) return recordedManifest(m, folder);
  if (!files::existsNoFollow(folder)) return std::nullopt;
  return m;
}

void LocalSpeechModel::removePartialFilesOnInterrupt() { endOnTerminationSignalsRemovingPartialFiles(); }

void LocalSpeechModel::prepare(const std::function<void(const SpeechModelStatus&)>& progress,
                               const std::function<void()>& checkCanceled) const {
  const SpeechModelManifest m = manifest();
  const fs::path models = speechModelsFolder(stateRoot_);
  makePrivateFolder(models);

  std::optional<FileLock> lock;
  try {
    lock.emplace(models / "download.lock");
  } catch (...) {
    unsafePath();
  }
  if (!lock->tryLock()) throw BridgeError::unsupported(kBusyMessage);
  // From here on the lock is released on every path (the FileLock closes its file on the way out).
  struct Release {
    FileLock& lock;
    ~Release() { lock.unlock(); }
  } release{*lock};

  removeStaleDownloads(models);

  SpeechModelStatus installed = status();
  if (installed.ready) {
    progress(installed);
    return;
  }

  const std::string stagingName = "." + m.modelID + "-download";
  const fs::path staging = containedFileURL(stagingName, models, false);
  makePrivateFolder(staging);

  ModelDownloader downloader(source_);
  const std::int64_t totalBytes = m.totalBytes();
  const int totalFiles = static_cast<int>(m.files.size());
  // What the staging folder records of derived files already made; filled in as files are made.
  SpeechModelManifest record = recordedManifest(m, staging).value_or(m);
  std::int64_t bytesSoFar = 0;

  for (size_t i = 0; i < m.files.size(); ++i) {
    const SpeechModelFile& file = m.files[i];
    if (checkCanceled) checkCanceled();
    const SpeechModelDerivedFile* derived = m.derivedFrom(file.path);
    if (!derived) {
      if (!fileVerifies(file, staging)) downloadInto(downloader, file, source_, models, staging);
    } else if (derivedVerifies(record.derivedFrom(file.path), staging)) {
      // Made before an interruption; its source may not have been removed yet.
      removeQuietly(stagedDestination(file.path, staging));
    } else {
      if (!fileVerifies(file, staging)) downloadInto(downloader, file, source_, models, staging);
      SpeechModelStatus report{m.modelID, false, static_cast<int>(i), totalFiles, bytesSoFar, totalBytes, std::nullopt};
      auto derivation = deriveFile(file, *derived, staging, checkCanceled, [&](const SpeechModelDerivation& step) {
        report.deriving = step;
        progress(report);
      });
      for (SpeechModelDerivedFile& entry : record.derivedFiles)
        if (entry.source == file.path) entry = derivation;
      // Recorded before the source goes, so a preparation stopped from here on needs neither.
      writePrivateFileAtomically(writeJson(record.toJson(), kStateFileJson), staging / kVerifiedManifestName);
      const fs::path download = stagedDestination(file.path, staging);
      removeQuietly(download);
      files::syncPath(download.parent_path());
    }
    bytesSoFar += file.byteCount;
    progress(SpeechModelStatus{m.modelID, false, static_cast<int>(i + 1), totalFiles, bytesSoFar, totalBytes,
                               std::nullopt});
  }

  for (const SpeechModelFile& file : m.files)
    if (!entryVerifies(m, &record, file, staging)) integrityFailure();

  writePrivateFileAtomically(writeJson(record.toJson(), kStateFileJson), staging / kVerifiedManifestName);
  removeStrayFiles(staging, m.installedPaths());

  const fs::path target = models / m.modelID;
  if (files::existsNoFollow(target)) {
    fs::path existing;
    try {
      existing = containedFileURL(m.modelID, models, true);
    } catch (const BridgeError&) {
      unsafePath();
    }
    fs::remove_all(existing);
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) writeFailure(target, errno);
  try {
    files::syncPath(models);
  } catch (const std::exception&) {
    // The model is in place and verified; an unflushed folder only leaves the rename's durability
    // over a power loss to the system's own writeback.
  }
  progress(status());
}

}  // namespace sonvella
