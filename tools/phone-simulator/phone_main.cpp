// sonvella-phone: a simulated phone for tests, the demo and benchmarks. It keeps a phone-side
// library, records synthesized speech as the watch would (AAC 24 kHz mono segments of at most five
// minutes, manifest revisions while recording, a finalized last one), takes it in through intake,
// and uploads it with the archive in the phone role.
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud-archive/cloud_location.h"
#include "cloud-archive/recording_archive.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_writer.h"
#include "foundation/process.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"
#include "platform/audio/audio_file.h"
#include "platform/cloud/local_cloud_database.h"

namespace fs = std::filesystem;
using namespace sonvella;

namespace {

const char* const kUsage = R"(usage: sonvella-phone COMMAND --name value ...
  record --library DIR --minutes N [--segment-seconds S] [--title TEXT] [--recorded-at TIME]
      records N minutes of synthesized speech (segments of at most S seconds, default 300) and
      takes them in like the phone does; prints the recording as JSON
  retitle --library DIR --id UUID --title TEXT      (an empty TEXT removes the title)
  delete --library DIR --id UUID
  sync --library DIR --cloud LOCATION               uploads with the archive in the phone role
  drop-cloud-segment --cloud LOCATION --id UUID --index N
  corrupt-cloud-segment --cloud LOCATION --id UUID --index N
      replaces the segment's cloud asset with other bytes the cloud stores as valid
LOCATION is a local cloud database file or an https:// address of sonvella-cloud-server.)";

// A bad command line has its own type so that main can print the usage text with it; other
// exceptions print only their message.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Holds what follows the command, as pairs of name and value. The names keep their leading dashes,
// so lookups must spell them out, as in "--library".
class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 2; i < argc; i += 2) {
      std::string name = argv[i];
      // The end of argv is tested before argv[i + 1] is read, so "--minutes 3 --title" fails at
      // --title. A repeated name is refused rather than letting the last value win.
      if (name.rfind("--", 0) != 0 || i + 1 >= argc || values_.count(name)) throw UsageError("选项有误：" + name);
      values_[name] = argv[i + 1];
    }
  }
  // An empty value counts as missing here. Callers for which empty text has a meaning, such as
  // retitle with --title, use optional() instead.
  std::string required(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) throw UsageError("缺少选项：" + name);
    return it->second;
  }
  std::optional<std::string> optional(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // Accepts only a finite number above zero that fills the whole text: "2.5" passes, while "5m",
  // "0", "-1" and "inf" throw. The fallback is returned unchecked, which record() relies on.
  double number(const std::string& name, double fallback) const {
    auto text = optional(name);
    if (!text) return fallback;
    double value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || !std::isfinite(value) || value <= 0)
      throw UsageError("选项有误：" + name);
    return value;
  }

 private:
  std::map<std::string, std::string> values_;
};

// Goes through env so that commands can be given by bare name and found on PATH. A nonzero status
// throws, so later steps never work on the output of a failed command.
void run(const std::vector<std::string>& command) {
  std::vector<std::string> viaPath = {"/usr/bin/env"};
  viaPath.insert(viaPath.end(), command.begin(), command.end());
  int status = runAndWait(viaPath);
  if (status != 0) throw std::runtime_error(command[0] + " failed with status " + std::to_string(status));
}

// What the watch says in each segment: short sentences, some in Chinese, some in English.
const char* const kLines[] = {
    "今天上午十点和产品团队开会，讨论新版本的发布时间。",
    "Remember to send the quarterly report to Lin before Friday.",
    "下午三点去医院复查，记得带上病历本。",
    "The design review moved to Thursday morning at nine.",
    "晚上和家人一起吃饭，商量周末去哪里玩。",
};

// One segment: a spoken line, then silence up to `seconds`, encoded like the watch's files.
fs::path makeSegmentAudio(const fs::path& work, int number, double seconds) {
  fs::path wav = work / ("speech-" + std::to_string(number) + ".wav");
  fs::path m4a = work / ("segment-" + std::to_string(number) + ".m4a");
  const char* line = kLines[number % (sizeof kLines / sizeof kLines[0])];
  // A first byte of 0x80 or more is not ASCII, which tells the Chinese lines from the English
  // ones. The cast matters because plain char may be signed, and such bytes would then compare as
  // negative.
  bool chinese = static_cast<unsigned char>(line[0]) >= 0x80;
  run({"espeak-ng", "-v", chinese ? "cmn" : "en", "-s", "150", "-w", wav.string(), line});
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", seconds);
  // apad fills a short line with silence up to the duration and atrim cuts a line that runs past
  // it, so either way the length is the one asked for. For 30 seconds the filter reads
  // "apad=whole_dur=30.000,atrim=duration=30.000".
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav.string(), "-af",
       std::string("apad=whole_dur=") + duration + ",atrim=duration=" + duration, "-ar", "24000", "-ac", "1",
       "-c:a", "aac", "-b:a", "48k", "-map_metadata", "-1", "-fflags", "+bitexact", "-f", "mp4", m4a.string()});
  return m4a;
}

// Digest, size and duration are all read back from the file, so it must be fully encoded before
// this is called and must not change afterwards.
LocalSegment describeSegment(const fs::path& file, std::int64_t index) {
  LocalSegment segment;
  segment.index = index;
  segment.filename = segmentFilename(index);
  segment.sha256 = fileDigest(file);
  segment.byteCount = static_cast<std::int64_t>(fs::file_size(file));
  // The length a player presents (the edit list's), not the encoder's whole frames: the extra
  // padding samples would make the manifest promise audio the file does not have.
  audio::AudioFileReader reader(file);
  segment.durationSeconds = static_cast<double>(reader.lengthInFrames()) / reader.sampleRate();
  return segment;
}

nlohmann::json record(const Options& options) {
  LocalPhoneStore store(fs::path(options.required("--library")));
  double minutes = options.number("--minutes", 0);
  // number() throws for a given value of zero or less, so zero here can only be the fallback of a
  // missing option.
  if (minutes <= 0) throw UsageError("缺少选项：--minutes");
  // A longer segment length is not an error; it is lowered to 300 seconds.
  double segmentSeconds = std::min(options.number("--segment-seconds", 300), 300.0);
  double total = minutes * 60;

  fs::path work = store.root() / "incoming" / ("phone-" + makeUUID());
  files::createDirectories(work, 0700);
  // Removes the work folder on normal return and on any exception after this point. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{work};

  LocalManifest manifest;
  manifest.id = makeUUID();
  manifest.recordedAt = options.optional("--recorded-at").value_or(formatTimestamp(now()));
  manifest.timeZoneIdentifier = "Asia/Shanghai";
  manifest.revision = 0;
  std::vector<fs::path> files;
  // Twelve minutes with the default length gives segments of 300, 300 and 120 seconds. A remainder
  // of half a second or less makes no segment. `done` advances by the requested length, while the
  // manifest adds up the measured ones.
  for (double done = 0; total - done > 0.5; done += segmentSeconds) {
    // The count before the push is the index, so indexes start at 0 and have no gaps.
    std::int64_t index = static_cast<std::int64_t>(manifest.segments.size());
    fs::path file = makeSegmentAudio(work, static_cast<int>(index), std::min(segmentSeconds, total - done));
    LocalSegment segment = describeSegment(file, index);
    manifest.segments.push_back(segment);
    // Earlier revisions' spans stay as they were: each segment adds its own stretch.
    double start = manifest.durationSeconds;
    manifest.durationSeconds += segment.durationSeconds;
    // A malformed --recorded-at is caught here in the first pass, before any manifest reaches the
    // intake.
    auto began = parseTimestamp(manifest.recordedAt);
    if (!began) throw UsageError("选项有误：--recorded-at");
    if (!manifest.captureSpans) manifest.captureSpans.emplace();
    // The wall-clock start is recordedAt plus the audio already recorded, in microseconds: a start
    // of 300.0 becomes 300000000, five minutes later.
    manifest.captureSpans->push_back({start, manifest.durationSeconds,
                                      formatTimestamp(*began + std::chrono::microseconds(
                                                                   static_cast<std::int64_t>(start * 1e6))),
                                      *manifest.timeZoneIdentifier});
    // While recording the phone hears of each segment with a new manifest revision.
    manifest.revision += 1;
    // The manifest that lists the segment is accepted first, then the segment's file is handed
    // over under the same recording id.
    store.intake().acceptManifest(manifest);
    store.intake().receiveSegment(segment, manifest.id, std::nullopt, file);
  }
  // The final revision adds no segment, only the finalized flag. Three segments therefore send
  // revisions 1, 2 and 3, then 4 as the finalized one.
  manifest.finalized = true;
  manifest.revision += 1;
  store.intake().acceptManifest(manifest);
  store.intake().confirmRecording(manifest.id);
  if (auto title = options.optional("--title")) store.setCustomTitle(manifest.id, *title);
  return {{"id", manifest.id},
          {"recordedAt", manifest.recordedAt},
          {"durationSeconds", manifest.durationSeconds},
          {"segmentCount", manifest.segments.size()}};
}

std::shared_ptr<cloud::CloudDatabase> cloudOf(const Options& options) {
  return openCloudDatabase(options.required("--cloud"), CloudCreation::createIfMissing);
}

// Parses the whole text as a decimal integer, so "3x" and values too large for 64 bits are
// refused. from_chars accepts a minus sign, hence the separate test for negatives.
std::int64_t indexOption(const Options& options) {
  std::string text = options.required("--index");
  std::int64_t index = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (ec != std::errc() || end != text.data() + text.size() || index < 0) throw UsageError("选项有误：--index");
  return index;
}

std::string idOption(const Options& options) {
  auto id = parseUUID(options.required("--id"));
  if (!id) throw UsageError("选项有误：--id");
  return *id;
}

nlohmann::json dispatch(const std::string& command, const Options& options) {
  if (command == "record") return record(options);
  if (command == "retitle") {
    LocalPhoneStore store(fs::path(options.required("--library")));
    // Leaving --title out has the same effect as giving an empty text: both pass nullopt to the
    // store.
    std::string title = options.optional("--title").value_or("");
    store.setCustomTitle(idOption(options), title.empty() ? std::nullopt : std::optional(title));
    return {{"id", idOption(options)}};
  }
  if (command == "delete") {
    LocalPhoneStore store(fs::path(options.required("--library")));
    std::string id = idOption(options);
    // The tombstone comes first; if writing it throws, the local deletion is never completed.
    store.writeTombstone(id, {}, true);
    store.completeLocalDeletion(id);
    return {{"id", id}, {"deleted", true}};
  }
  if (command == "sync") {
    LocalPhoneStore store(fs::path(options.required("--library")));
    auto transport =
        std::make_shared<CloudKitArchiveTransport>(cloudOf(options), RecordingArchive::downloadFolder(store));
    RecordingArchive archive(store, transport, RecordingArchive::Role::phone);
    archive.sync();
    // The counts are read from the archive's state after sync() returns; if it throws, no JSON is
    // printed.
    return {{"uploadedSegments", archive.state().uploadedSegments.size()},
            {"uploadedRecordings", archive.state().uploadedManifests.size()},
            {"uploadedDeletions", archive.state().uploadedDeletions.size()}};
  }
  if (command == "drop-cloud-segment" || command == "corrupt-cloud-segment") {
    auto database = cloudOf(options);
    std::string id = idOption(options);
    // The name is built with the same segmentFilename() that record() uses, so --index 0 means the
    // first recorded segment.
    std::string name = CloudKitArchiveTransport::segmentRecordName(id, segmentFilename(indexOption(options)));
    const std::string zone = CloudKitArchiveTransport::kZoneName;
    if (command == "drop-cloud-segment") {
      database->deleteRecord(zone, name, {});
      return {{"dropped", name}};
    }
    // The existing record is fetched and only its audio field replaced, so its other fields go
    // back as they were.
    cloud::CloudRecord segment = database->fetchRecord(zone, name, {});
    // Other bytes, stored as a valid asset: only the record's own digest disagrees.
    fs::path forged = fs::temp_directory_path() / ("forged-" + makeUUID() + ".m4a");
    files::writeFileAtomically(forged, "not the segment's audio " + makeUUID(), 0600);
    segment.fields["audio"] = cloud::CloudAsset{forged, {}, std::nullopt};
    // The asset refers to the temporary file by path, so the file stays until saveRecord() is done
    // and is then removed, whether the save succeeded or threw.
    try {
      database->saveRecord(zone, segment, {});
    } catch (...) {
      fs::remove(forged);
      throw;
    }
    fs::remove(forged);
    return {{"corrupted", name}};
  }
  throw UsageError("未知命令：" + command);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "help") {
    std::cout << kUsage << "\n";
    return argc < 2 ? 1 : 0;
  }
  try {
    Options options(argc, argv);
    // The whole result is built before anything is printed, so a command that throws leaves
    // standard output empty.
    std::string out = writeJson(dispatch(argv[1], options), kAgentJson);
    std::cout << out << "\n";
    return 0;
  } catch (const UsageError& error) {
    // UsageError derives from std::runtime_error, so its handler must stand before the one for
    // std::exception, which would otherwise catch it and leave out the usage text.
    std::cerr << error.what() << "\n" << kUsage << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
