#include "offline-transcription/speech_model.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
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
#include "foundation/uuid.h"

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

nlohmann::json SpeechModelManifest::toJson() const {
  return {{"schemaVersion", schemaVersion},       {"modelID", modelID},
          {"engineVersion", engineVersion},       {"modelRepository", modelRepository},
          {"modelRevision", modelRevision},       {"tokenizerRepository", tokenizerRepository},
          {"tokenizerRevision", tokenizerRevision}, {"files", toJsonArray(files)}};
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
                             required<std::vector<SpeechModelFile>>(json, "files")};
}

nlohmann::json SpeechModelStatus::toJson() const {
  return {{"modelID", modelID},           {"ready", ready},           {"verifiedFiles", verifiedFiles},
          {"totalFiles", totalFiles},     {"verifiedBytes", verifiedBytes}, {"totalBytes", totalBytes}};
}

SpeechModelStatus SpeechModelStatus::fromJson(const nlohmann::json& json) {
  expectObject(json);
  return SpeechModelStatus{required<std::string>(json, "modelID"),     required<bool>(json, "ready"),
                           required<int>(json, "verifiedFiles"),       required<int>(json, "totalFiles"),
                           required<std::int64_t>(json, "verifiedBytes"), required<std::int64_t>(json, "totalBytes")};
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

SpeechModelStatus verifyFolder(const SpeechModelManifest& manifest, const fs::path& folder) {
  SpeechModelStatus status{manifest.modelID, false, 0, static_cast<int>(manifest.files.size()), 0, 0};
  for (const SpeechModelFile& file : manifest.files) {
    status.totalBytes += file.byteCount;
    if (fileVerifies(file, folder)) {
      status.verifiedFiles += 1;
      status.verifiedBytes += file.byteCount;
    }
  }
  status.ready = status.verifiedFiles == status.totalFiles;
  return status;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct ParsedAddress {
  std::string scheme;
  std::string host;
};

std::optional<ParsedAddress> parseAddress(const std::string& address) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ParsedAddress parsed;
  char* part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return std::nullopt;
  parsed.scheme = part;
  curl_free(part);
  if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::nullopt;
  parsed.host = part;
  curl_free(part);
  return parsed;
}

// Removes a file, ignoring failure: cleanup on the way out must not hide the real error.
void removeQuietly(const fs::path& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// The large files a preparation is writing, for the signal handler: fixed buffers, because a
// handler may only call async-signal-safe functions. An entry is marked empty before it changes.
struct InterruptibleFile {
  volatile std::sig_atomic_t active = 0;
  char path[PATH_MAX] = {};
};
InterruptibleFile gInterruptible[2];  // the download and its staged copy

void removeInterruptibleFilesAndExit(int signal) {
  for (auto& file : gInterruptible)
    if (file.active) ::unlink(file.path);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Registers one of the files above for the duration of a scope.
class Interruptible {
 public:
  Interruptible(size_t slot, const fs::path& path) : file_(gInterruptible[slot]) {
    file_.active = 0;
    std::snprintf(file_.path, sizeof file_.path, "%s", path.c_str());
    file_.active = path.native().size() < sizeof file_.path;
  }
  ~Interruptible() { file_.active = 0; }
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

 private:
  InterruptibleFile& file_;
};

constexpr const char* kDownloadPrefix = ".download-";

// Downloads of a preparation that was killed; only ever called under download.lock, so none of
// them belongs to a running preparation. Only the names are removed, never what a link names.
void removeStaleDownloads(const fs::path& models) {
  for (const auto& name : files::listFolderNames(models))
    if (name.rfind(kDownloadPrefix, 0) == 0) removeQuietly(models / name);
}

// The download client: one connection-reusing handle, no cookies, cache or stored credentials
// (libcurl keeps none unless asked), https only, redirects followed by hand so each hop's scheme
// is checked before it is contacted.
class ModelDownloader {
 public:
  explicit ModelDownloader(const SpeechModelSource& source) : source_(source) {
    static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialized;
    handle_.reset(curl_easy_init());
    if (!handle_) throw ModelDownloadError("cannot create a download session");
  }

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
      Sink sink{fd.get(), 0, byteLimit, false, 0};
      CURL* c = handle_.get();
      curl_easy_reset(c);
      curl_easy_setopt(c, CURLOPT_URL, current.c_str());
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 120L);
      // No byte for 120 seconds ends the transfer, like a request time-out between packets.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 3600L);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ModelDownloader::write);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
      if (source_.certificateAuthorities) curl_easy_setopt(c, CURLOPT_CAINFO, source_.certificateAuthorities->c_str());
      CURLcode code = curl_easy_perform(c);
      if (sink.writeError != 0) files::throwErrno("cannot write", destination, sink.writeError);
      if (sink.oversized) {
        result.oversized = true;
        return result;
      }
      if (code != CURLE_OK) throw ModelDownloadError(std::string("download failed: ") + curl_easy_strerror(code));
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
      files::fsyncFd(fd.get(), destination);
      result.finalAddress = current;
      if (result.status < 300 || result.status > 399) return result;
      char* location = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) return result;
      current = location;
    }
    throw ModelDownloadError("download failed: too many redirects");
  }

 private:
  static constexpr int kMaximumRedirects = 10;

  struct Sink {
    int fd;
    std::int64_t written;
    std::int64_t limit;
    bool oversized;
    int writeError;
  };

  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * count;
    if (sink->written + static_cast<std::int64_t>(bytes) > sink->limit) {
      sink->oversized = true;
      return 0;
    }
    try {
      files::writeAll(sink->fd, std::string_view(data, bytes), "download");
    } catch (const std::system_error& e) {
      sink->writeError = e.code().value();
      return 0;
    }
    sink->written += static_cast<std::int64_t>(bytes);
    return bytes;
  }

  const SpeechModelSource& source_;
  std::unique_ptr<CURL, CurlFree> handle_;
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

}  // namespace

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

void LocalSpeechModel::removePartialFilesOnInterrupt() {
  struct sigaction action{};
  action.sa_handler = removeInterruptibleFilesAndExit;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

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
  std::int64_t bytesSoFar = 0;
  std::int64_t totalBytes = 0;
  for (const SpeechModelFile& file : m.files) totalBytes += file.byteCount;

  for (size_t i = 0; i < m.files.size(); ++i) {
    const SpeechModelFile& file = m.files[i];
    if (checkCanceled) checkCanceled();
    if (!fileVerifies(file, staging)) {
      auto address = parseAddress(file.url);
      if (!address || address->scheme != "https" || address->host != source_.hubHost) integrityFailure();
      fs::path destination;
      try {
        destination = containedFileURL(file.path, staging, false);
      } catch (const BridgeError&) {
        unsafePath();
      }
      fs::path folder = destination.parent_path();
      // Parent folders between the staging folder and the file, each private.
      fs::path partial = staging;
      for (const auto& piece : fs::relative(folder, staging)) {
        if (piece == ".") continue;
        partial /= piece;
        makePrivateFolder(partial);
      }

      // The download lands beside the staging folder, on the same disk, never in memory.
      fs::path temporary = models / (kDownloadPrefix + toUpperASCII(makeUUID()));
      Interruptible downloading(0, temporary);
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
        Interruptible copying(1, pending);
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
    bytesSoFar += file.byteCount;
    progress(SpeechModelStatus{m.modelID, false, static_cast<int>(i + 1), static_cast<int>(m.files.size()), bytesSoFar,
                               totalBytes});
  }

  for (const SpeechModelFile& file : m.files)
    if (!fileVerifies(file, staging)) integrityFailure();

  writePrivateFileAtomically(writeJson(m.toJson(), kStateFileJson), staging / "verified-manifest.json");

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
  {
    int fd = ::open(models.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  progress(status());
}

}  // namespace sonvella
