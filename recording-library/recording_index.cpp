/*
 * Keeps one JSON index file per recording, in a folder named by the recording's UUID, and one
 * tombstone file per deleted recording. Loading checks for a tombstone first, then decodes and
 * validates the index; in a writable library an index that fails either step is copied aside and
 * replaced by an empty one marked for recovery. Saving stamps the time and replaces the file
 * atomically. Deletion has two steps, writing the tombstone and then removing the folder, and
 * opening the library for writing resumes any deletion left between them. Methods ending in
 * "Locked" expect the caller to hold lock_.
 */
#include "recording-library/recording_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>

#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "foundation/text.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"
#include "recording-library/library_boundary.h"
#include "recording-library/library_writer_lock.h"
#include "recording-library/record_decoding.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

using C = LocalIntegrityError::Case;
[[noreturn]] void fail(C c) { throw LocalIntegrityError(c); }

// Its second line is the library's marker, by which intake knows any library's files.
std::string cacheDirTag() {
  // Tools recognise a cache directory tag by this signature at the very start of the file, so
  // nothing may be put before it.
  return std::string("Signature: 8a477f597d28d172789f06886806bc55\n") + kLibraryMarker +
         "\n# Backup tools that honour cache directory tags leave this library out.\n";
}

template <class T>
nlohmann::json mapToJson(const std::map<std::int64_t, T>& map) {
  // JSON object keys are strings, so index 12 is stored under "12". Text order puts "10" before
  // "2"; reading back into a map keyed by integers restores the numeric order.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : map) {
    if constexpr (std::is_same_v<T, std::string>)
      object[std::to_string(key)] = value;
    else
      object[std::to_string(key)] = value.toJson();
  }
  return object;
}

// Accepts a key only if the whole of it is a number that fits 64 bits: "12" gives 12, while "",
// "12x" and "+12" throw. A minus sign is accepted here, so a range check is left to the code that
// uses the key.
std::int64_t decodeIndexKey(const std::string& key) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size())
    throw JsonDecodingError("segment index key \"" + key + "\"");
  return value;
}

// The map under `key` of `object`, read in place (subtrees are large; no copies).
template <class T>
std::map<std::int64_t, T> mapFromJson(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) throw JsonDecodingError("missing key \"" + std::string(key) + "\"");
  const nlohmann::json& value = *found;
  if (!value.is_object()) throw JsonDecodingError("wrong type for \"" + std::string(key) + "\"");
  std::map<std::int64_t, T> out;
  for (auto it = value.begin(); it != value.end(); ++it) out[decodeIndexKey(it.key())] = decodeValue<T>(it.value(), key);
  return out;
}

}  // namespace

// Checks that a decoded index agrees with itself and with the id it was asked for. The ids are
// compared after parsing, so their spelling may differ, but the manifest must repeat the record's
// own id exactly. The manifest is validated before the receipt, because the receipt's check relies
// on a valid one.
void validateRecord(const LocalPhoneRecording& record, std::string_view requestedID) {
  auto recordID = parseUUID(record.id);
  auto wanted = parseUUID(requestedID);
  if (!recordID || !wanted || *recordID != *wanted) fail(C::invalidManifest);
  if (record.manifest) {
    validate(*record.manifest);
    if (record.manifest->id != record.id) fail(C::invalidManifest);
  }
  if (record.receipt) {
    if (!record.manifest) fail(C::invalidReceipt);
    validateAgainstValidManifest(*record.receipt, *record.manifest);
  }
  for (const auto& [key, segment] : record.received) {
    validate(segment);
    if (segment.index != key) fail(C::invalidSegment);
    // A received segment must equal the manifest's entry at the same position. With three segments
    // in the manifest, keys 0 to 2 are compared; the range test comes first so that the subscript
    // stays inside the list.
    if (record.manifest && key >= 0 && static_cast<std::uint64_t>(key) < record.manifest->segments.size() &&
        !(segment == record.manifest->segments[static_cast<size_t>(key)]))
      fail(C::invalidSegment);
  }
  // A segment receipt is checked against the segment it confirms, so one without a received entry
  // is refused.
  for (const auto& [key, receipt] : record.segmentReceipts) {
    auto it = record.received.find(key);
    if (it == record.received.end()) fail(C::invalidReceipt);
    validate(receipt, it->second, record.id);
  }
}

nlohmann::json LocalPhoneRecording::toJson() const {
  nlohmann::json j = {{"id", id},
                      {"received", mapToJson(received)},
                      {"segmentReceipts", mapToJson(segmentReceipts)},
                      {"generation", generation},
                      {"text", text},
                      {"speechEmpty", speechEmpty},
                      {"updatedAt", updatedAt}};
  // Written only when present, and fromJson takes a missing key as an absent value. A field added
  // here has to be added there under the same key, or it is lost at the next load and save.
  if (manifest) j["manifest"] = manifest->toJson();
  putOptional(j, "customTitle", customTitle);
  putOptional(j, "localCopyReleased", localCopyReleased);
  putOptional(j, "indexRecoveryPending", indexRecoveryPending);
  if (repairTokens) j["repairTokens"] = mapToJson(*repairTokens);
  if (receipt) j["receipt"] = receipt->toJson();
  putOptional(j, "processedManifestHash", processedManifestHash);
  putOptional(j, "originalFilename", originalFilename);
  putOptional(j, "editedFilename", editedFilename);
  putOptional(j, "retainedDuration", retainedDuration);
  putOptional(j, "warning", warning);
  putOptional(j, "transcriptionError", transcriptionError);
  putOptional(j, "transcriptionPending", transcriptionPending);
  putOptional(j, "processingError", processingError);
  return j;
}

LocalPhoneRecording LocalPhoneRecording::fromJson(const nlohmann::json& j) {
  expectObject(j, "recording");
  LocalPhoneRecording r;
  r.id = required<std::string>(j, "id");
  r.manifest = optional<LocalManifest>(j, "manifest");
  r.customTitle = optional<std::string>(j, "customTitle");
  r.localCopyReleased = optional<bool>(j, "localCopyReleased");
  r.indexRecoveryPending = optional<bool>(j, "indexRecoveryPending");
  r.received = mapFromJson<LocalSegment>(j, "received");
  r.segmentReceipts = mapFromJson<LocalSegmentReceipt>(j, "segmentReceipts");
  // Unlike "received" and "segmentReceipts", this map may be missing or null, and then stays
  // absent. mapFromJson throws for both cases, so they are ruled out first.
  if (auto it = j.find("repairTokens"); it != j.end() && !it->is_null())
    r.repairTokens = mapFromJson<std::string>(j, "repairTokens");
  r.receipt = optional<LocalRecordingReceipt>(j, "receipt");
  r.generation = required<std::int64_t>(j, "generation");
  r.processedManifestHash = optional<std::string>(j, "processedManifestHash");
  r.originalFilename = optional<std::string>(j, "originalFilename");
  r.editedFilename = optional<std::string>(j, "editedFilename");
  r.retainedDuration = optional<double>(j, "retainedDuration");
  r.text = required<std::string>(j, "text");
  r.speechEmpty = required<bool>(j, "speechEmpty");
  r.warning = optional<std::string>(j, "warning");
  r.transcriptionError = optional<std::string>(j, "transcriptionError");
  r.transcriptionPending = optional<bool>(j, "transcriptionPending");
  r.processingError = optional<std::string>(j, "processingError");
  r.updatedAt = required<std::string>(j, "updatedAt");
  return r;
}

nlohmann::json LocalPhoneDeletion::toJson() const {
  nlohmann::json j = {{"id", id}, {"createdAt", createdAt}, {"localDeleted", localDeleted}, {"watchDeleted", watchDeleted}};
  putOptional(j, "segmentFilenames", segmentFilenames);
  return j;
}

LocalPhoneDeletion LocalPhoneDeletion::fromJson(const nlohmann::json& j) {
  expectObject(j, "deletion");
  return {required<std::string>(j, "id"), required<std::string>(j, "createdAt"), required<bool>(j, "localDeleted"),
          required<bool>(j, "watchDeleted"), optional<std::vector<std::string>>(j, "segmentFilenames")};
}

bool isCompleteLocally(const LocalPhoneRecording& record) {
  // The release flag is optional, and comparing it with true makes absent and false mean the same:
  // the local audio has not been released.
  return record.manifest && record.manifest->finalized && record.receipt && record.localCopyReleased != true;
}

// The manifest's figure wins once there is one. Before that the received segments are added up, so
// the result grows during intake and is 0 while nothing has arrived.
double totalDuration(const LocalPhoneRecording& record) {
  if (record.manifest) return record.manifest->durationSeconds;
  double sum = 0;
  for (const auto& [index, segment] : record.received) sum += segment.durationSeconds;
  return sum;
}

// The platform marks files one by one; here the CACHEDIR.TAG at the library root covers them.
void excludeFromBackup(const fs::path&) {}

void makeLibraryDirectory(const fs::path& folder) {
  files::createDirectories(folder, 0700);
  excludeFromBackup(folder);
}

void writeDurableJSON(const nlohmann::json& value, const fs::path& file) {
  makeLibraryDirectory(file.parent_path());
  std::string bytes = writeJson(value, kCompactJson);
  // Flushes the temporary before it is renamed over the target, then the folder: the file is
  // durable once this returns, with one flush of each instead of two.
  files::writeFileAtomically(file, bytes, 0600);
  excludeFromBackup(file);
}

// Returns the parsed UUID and not the caller's text, so that different spellings of an id lead to
// one folder and text such as "../x" cannot become part of a path. An id that does not parse
// throws invalidManifest.
std::string recordingFolderName(std::string_view id) {
  auto uuid = parseUUID(id);
  if (!uuid) fail(C::invalidManifest);
  return *uuid;
}

fs::path defaultLibraryRoot() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is ignored, as the base directory specification asks. With
  // HOME set to "/home/u" the result is then "/home/u/.local/share/Sonvella".
  if (data && *data == '/') return fs::path(data) / "Sonvella";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local" / "share" / "Sonvella";
}

RecordingIndex::RecordingIndex(std::optional<fs::path> root, StoreAccess access)
    : root_(files::standardize(root ? *root : defaultLibraryRoot())), access_(access) {
  // Read-only access returns before anything is created, tidied or completed. A library that is
  // not there is therefore an error, where a writer would create it.
  if (access_ == StoreAccess::readOnly) {
    if (!fs::is_directory(root_)) files::throwErrno("cannot open library", root_, ENOENT);
    return;
  }
  makeLibraryDirectory(root_);
  makeLibraryDirectory(root_ / "deletions");
  fs::path tag = root_ / "CACHEDIR.TAG";
  if (!files::existsNoFollow(tag)) files::writeFileAtomically(tag, cacheDirTag(), 0600);
  if (LibraryWriterLock::takeCleanupTurn(root_)) tidy();

  // The unfinished deletions are collected before any is completed, because completing one
  // rewrites its tombstone in the very folder being listed.
  std::vector<LocalPhoneDeletion> unfinished;
  for (const auto& name : files::listFolderNames(root_ / "deletions")) {
    try {
      fs::path file = root_ / "deletions" / name;
      if (files::kindNoFollow(file) != files::EntryKind::regularFile) continue;
      auto deletion = LocalPhoneDeletion::fromJson(parseJson(files::readFile(file)));
      if (!deletion.localDeleted) unfinished.push_back(std::move(deletion));
    } catch (const std::exception&) {
      // A damaged tombstone is skipped; it still marks its recording deleted.
    }
  }
  // Each deletion has its own try block, so one folder that cannot be removed neither holds up the
  // others nor keeps the library from opening.
  for (const auto& deletion : unfinished) {
    try {
      completeLocalDeletion(deletion.id);
    } catch (const std::exception&) {
      // Tried again at the next opening.
    }
  }
}

namespace {

// Private to the user running the writer: only what it owns can (and need) be changed.
void makePrivate(const fs::path& item, const struct stat& st) {
  if (st.st_uid != ::geteuid()) return;
  const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
  // The mask takes in the setuid, setgid and sticky bits, so a folder with mode 02700 is also
  // brought to 0700. An item that already has the wanted mode is not touched.
  if ((st.st_mode & 07777) != wanted) ::chmod(item.c_str(), wanted);
}

// Tightens the regular files and folders of `folder` and removes those `isLeftover` names;
// links are neither followed nor changed. Returns the subfolders.
template <class Leftover>
std::vector<std::string> tidyFolder(const fs::path& folder, Leftover isLeftover) {
  std::vector<std::string> folders;
  for (const auto& name : files::listFolderNames(folder)) {
    const fs::path item = folder / name;
    struct stat st{};
    // An entry can vanish between the listing and this call; it is then passed over.
    if (::lstat(item.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      makePrivate(item, st);
      // Subfolders are handed back and not entered, which lets the caller choose by name which
      // ones to go into and which names count as leftovers there.
      folders.push_back(name);
    } else if (S_ISREG(st.st_mode)) {
      if (isLeftover(name))
        ::unlink(item.c_str());
      else
        makePrivate(item, st);
    }
  }
  return folders;
}

bool isAtomicWriteTemporary(const std::string& name) { return name.starts_with(".tmp-"); }

}  // namespace

// Walks fixed levels only: the root, "deletions", "incoming", the folders named by a UUID, and
// "exports" inside those. Other subfolders met on the way get their own mode tightened, but their
// contents are left alone. Each level has its own leftover rule, so a name that is removed in one
// folder can be an ordinary file in another.
void RecordingIndex::tidy() const {
  struct stat st{};
  if (::lstat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) makePrivate(root_, st);
  for (const auto& name : tidyFolder(root_, isAtomicWriteTemporary)) {
    const fs::path folder = root_ / name;
    if (name == "deletions") {
      tidyFolder(folder, isAtomicWriteTemporary);
    } else if (name == "incoming") {
      // The archive's downloads in flight: hidden partial files and "download-" copies.
      tidyFolder(folder, [](const std::string& n) { return n.starts_with(".") || n.starts_with("download-"); });
    } else if (parseUUID(name)) {
      auto inside = tidyFolder(folder, [](const std::string& n) {
        return isAtomicWriteTemporary(n) || (n.starts_with("receive-") && n.ends_with(".tmp"));
      });
      for (const auto& sub : inside) {
        if (sub != "exports") continue;
        tidyFolder(folder / sub, [](const std::string& n) {
          return isAtomicWriteTemporary(n) || (n.starts_with("pending-") && n.ends_with(".m4a"));
        });
      }
    }
  }
}

fs::path RecordingIndex::recordDirectory(std::string_view id) const { return root_ / recordingFolderName(id); }

fs::path RecordingIndex::deletionURL(std::string_view id) const {
  return root_ / "deletions" / (recordingFolderName(id) + ".json");
}

bool RecordingIndex::isDeleted(std::string_view id) const {
  std::lock_guard guard(lock_);
  return isDeletedLocked(id);
}

bool RecordingIndex::isDeletedLocked(std::string_view id) const {
  auto uuid = parseUUID(id);
  // An id that does not parse counts as deleted, so callers refuse it without a check of their
  // own. The tombstone's existence decides; its contents are not read.
  return !uuid || files::existsNoFollow(root_ / "deletions" / (*uuid + ".json"));
}

std::optional<std::unordered_set<std::string>> RecordingIndex::tombstoneFileNames() const {
  std::lock_guard guard(lock_);
  auto tombstones = files::listFolder(root_ / "deletions");
  // No value means the folder could not be listed, which a caller must not take for an empty set,
  // that is, for a library without deletions.
  if (!tombstones) return std::nullopt;
  std::unordered_set<std::string> names;
  for (auto& item : *tombstones) names.insert(std::move(item.name));
  return names;
}

fs::path RecordingIndex::activeRecordDirectory(std::string_view id) const {
  // A malformed id also ends here with the case deleted, since isDeleted is true for it;
  // recordDirectory's own invalidManifest is not reached.
  if (isDeleted(id)) fail(C::deleted);
  return recordDirectory(id);
}

LocalPhoneRecording RecordingIndex::loadRecord(std::string_view id) const {
  std::lock_guard guard(lock_);
  return loadRecordLocked(id);
}

// Holds back three kinds of failure from quarantine: a tombstone, a missing or wrongly typed
// folder or file, and a failed read all throw. Only bytes that were read but do not decode or
// validate lead to a replacement index.
LocalPhoneRecording RecordingIndex::loadRecordLocked(std::string_view id) const {
  if (isDeletedLocked(id)) fail(C::deleted);
  fs::path folder = recordDirectory(id);
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) files::throwErrno("cannot read recording folder", folder, errno);
  if (!S_ISDIR(st.st_mode)) fail(C::invalidManifest);
  fs::path file = folder / "record.json";
  if (files::kindNoFollow(file) != files::EntryKind::regularFile) fail(C::invalidManifest);
  // Read outside the try block on purpose of the rule above: an input error must reach the caller
  // and not cause an intact index to be replaced.
  std::string bytes = files::readFile(file);
  try {
    LocalPhoneRecording record = decodePhoneRecording(bytes);
    validateRecord(record, id);
    return record;
  } catch (const JsonDecodingError&) {
    if (isReadOnly()) fail(C::invalidManifest);
  } catch (const LocalIntegrityError&) {
    // A read-only library cannot be repaired, so the error goes to the caller, with its original
    // case here and as invalidManifest for a decoding failure. In a writable one both handlers
    // fall through to the quarantine below.
    if (isReadOnly()) throw;
  }
  return quarantineRecordLocked(id);
}

// Gives no value where there is simply no record: deleted, no folder, or a folder without
// "record.json". Other failures, such as a denied permission, go on to loadRecordLocked and are
// thrown there, so they are not mistaken for absence.
std::optional<LocalPhoneRecording> RecordingIndex::findRecord(std::string_view id) const {
  std::lock_guard guard(lock_);
  if (isDeletedLocked(id)) return std::nullopt;
  struct stat st{};
  const fs::path folder = recordDirectory(id);
  if (::lstat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  if (S_ISDIR(st.st_mode) && ::lstat((folder / "record.json").c_str(), &st) != 0 && errno == ENOENT)
    return std::nullopt;
  return loadRecordLocked(id);
}

void RecordingIndex::requireWritable() const {
  if (isReadOnly()) files::throwErrno("library opened read-only", root_, EROFS);
}

// Puts a durable copy of the unusable index beside it before writing the empty replacement. If any
// step of the copy throws, "record.json" is still as it was. The caller holds lock_ and has
// already checked for a tombstone.
LocalPhoneRecording RecordingIndex::quarantineRecordLocked(std::string_view id) const {
  requireWritable();
  fs::path folder = recordDirectory(id);
  fs::path copy = folder / ("record.corrupt-" + toUpperASCII(makeUUID()) + ".json");
  {
    std::string bytes = files::readFile(folder / "record.json");
    // O_EXCL makes the open fail if the name is taken, so an earlier quarantined copy is not
    // overwritten.
    files::UniqueFd fd = files::openFile(copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    files::writeAll(fd.get(), bytes, copy);
    files::fsyncFd(fd.get(), copy);
  }
  // The new folder entry must be on disk before the original is replaced; otherwise a power loss
  // could leave the empty index without the copy.
  files::syncPath(folder);

  LocalPhoneRecording fresh;
  fresh.id = recordingFolderName(id);
  fresh.indexRecoveryPending = true;
  return writeRecordFile(std::move(fresh));
}

// Returns the record as written, with a new updatedAt. A caller that goes on working with it
// should keep this result, since its own copy has the older time.
LocalPhoneRecording RecordingIndex::saveRecord(LocalPhoneRecording record) const {
  requireWritable();
  {
    std::lock_guard guard(lock_);
    if (isDeletedLocked(record.id)) fail(C::deleted);
  }
  return writeRecordFile(std::move(record));
}

// Checks neither access nor tombstone; saveRecord and the quarantine path do that before they come
// here. Writing for a deleted id would create its folder again.
LocalPhoneRecording RecordingIndex::writeRecordFile(LocalPhoneRecording record) const {
  record.updatedAt = formatTimestamp(now());
  writeDurableJSON(record.toJson(), recordDirectory(record.id) / "record.json");
  return record;
}

LocalPhoneRecording RecordingIndex::intakeRecord(std::string_view id) const {
  std::lock_guard guard(lock_);
  if (isDeletedLocked(id)) fail(C::deleted);
  if (files::existsNoFollow(recordDirectory(id) / "record.json")) {
    LocalPhoneRecording record = loadRecordLocked(id);
    // A quarantined index was given the parsed form of the id. Until a manifest is stored the
    // record takes the caller's spelling, because validateRecord requires the manifest's id to
    // match the record's character for character.
    if (record.indexRecoveryPending == true && !record.manifest) record.id = std::string(id);
    return record;
  }
  // A new record exists only in memory here; nothing is on disk until the caller saves it.
  LocalPhoneRecording record;
  record.id = std::string(id);
  record.updatedAt = formatTimestamp(now());
  return record;
}

// No title, or one of white space alone, clears the custom title. "  Walk  " is stored as "Walk",
// and the cut at 120 counts graphemes, so a composed character is not split.
void RecordingIndex::setCustomTitle(std::string_view id, const std::optional<std::string>& title) const {
  std::optional<std::string> value;
  if (title) {
    std::string trimmed = text::trimWhitespace(*title);
    if (!trimmed.empty()) value = text::graphemePrefix(trimmed, 120);
  }
  LocalPhoneRecording record = loadRecord(id);
  // An unchanged title skips the save, which would otherwise give the record a new updatedAt.
  if (record.customTitle == value) return;
  record.customTitle = value;
  saveRecord(std::move(record));
}

// Looks only among the received segments, so an index that the manifest lists but that has not
// arrived throws invalidSegment. The path comes from the index; whether the file is there is not
// checked.
fs::path RecordingIndex::segmentFileURL(std::string_view id, std::int64_t index) const {
  const LocalPhoneRecording record = loadRecord(id);
  auto it = record.received.find(index);
  if (it == record.received.end()) fail(C::invalidSegment);
  return recordDirectory(id) / it->second.filename;
}

// Creates or extends the tombstone and leaves the recording's folder in place;
// completeLocalDeletion removes that. Calling it again is allowed: the first call's id, creation
// time and localDeleted are kept, and new segment names are added.
LocalPhoneDeletion RecordingIndex::writeTombstone(std::string_view id, const std::vector<std::string>& segmentFilenames,
                                                   bool watchDeleted) const {
  requireWritable();
  fs::path file = deletionURL(id);
  LocalPhoneDeletion deletion;
  bool existing = false;
  try {
    if (files::kindNoFollow(file) == files::EntryKind::regularFile) {
      deletion = LocalPhoneDeletion::fromJson(parseJson(files::readFile(file)));
      existing = true;
    }
  } catch (const std::exception&) {
    // A damaged tombstone is written afresh below; the deletion it marked is the one made now.
  }
  if (!existing) {
    deletion = LocalPhoneDeletion{std::string(id), formatTimestamp(now()), false, false, std::nullopt};
  }
  std::optional<LocalPhoneRecording> record;
  try {
    // Must come before the tombstone is written, since loadRecord refuses a deleted recording. For
    // the same reason a repeated call gets no record here and depends on the names already stored
    // in the tombstone.
    record = loadRecord(id);
  } catch (const std::exception&) {
    // An unreadable entry names no segments of its own: the caller's names stand, and the cloud's
    // deletion also finds the recording's segments by its id.
  }
  // The set drops duplicates and sorts: "b" from the caller with "a" and "b" from the record gives
  // "a", "b".
  std::set<std::string> names(segmentFilenames.begin(), segmentFilenames.end());
  if (record) {
    if (record->manifest)
      for (const auto& segment : record->manifest->segments) names.insert(segment.filename);
    for (const auto& [index, segment] : record->received) names.insert(segment.filename);
  }
  if (deletion.segmentFilenames) names.insert(deletion.segmentFilenames->begin(), deletion.segmentFilenames->end());
  deletion.segmentFilenames = std::vector<std::string>(names.begin(), names.end());
  // Once true this stays true, even if a later call passes false.
  deletion.watchDeleted = deletion.watchDeleted || watchDeleted;
  writeDurableJSON(deletion.toJson(), file);
  return deletion;
}

// Needs the tombstone that writeTombstone leaves, and reads it before removing anything. The
// folder goes first and localDeleted is set last, so an interruption leaves the flag false and the
// next opening for writing repeats the work. A folder that is already gone is no error.
void RecordingIndex::completeLocalDeletion(std::string_view id) const {
  requireWritable();
  std::lock_guard guard(lock_);
  fs::path file = deletionURL(id);
  LocalPhoneDeletion deletion = LocalPhoneDeletion::fromJson(parseJson(files::readFile(file)));
  fs::path folder = recordDirectory(id);
  if (files::existsNoFollow(folder)) fs::remove_all(folder);
  deletion.localDeleted = true;
  writeDurableJSON(deletion.toJson(), file);
}

void RecordingIndex::setSegmentDigester(SegmentDigester digester) const {
  std::lock_guard guard(lock_);
  digester_ = std::move(digester);
}

// Hands out the digester by value, so the caller can run it after lock_ is released and a later
// setSegmentDigester does not change the one in use.
RecordingIndex::SegmentDigester RecordingIndex::segmentDigester() const {
  std::lock_guard guard(lock_);
  return digester_;
}

}  // namespace sonvella
