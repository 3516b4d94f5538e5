/*
 * Builds a handoff folder under a hidden staging name beside the destination and renames it once
 * complete, so a half-written folder never shows under the final name. exportHandoff checks the
 * destination and the skill folder, pages through list and get to collect the recordings, and only
 * then starts writing. The manifest becomes recordings.json, and its instruction text also opens
 * README.md. The grant and the tombstones are checked again before the rename, and a failure while
 * the staging folder is filled or moved removes it.
 */
#include "agent-bridge/handoff.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "agent-bridge/catalog.h"
#include "agent-bridge/service.h"
#include "agent-bridge/skill_package.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

// The size of one page, not a cap on the handoff: 250 recordings take at least three calls.
constexpr int kHandoffListLimit = 100;

// Accepts a folder that exists already, but lstat makes a symbolic link to a folder fail as
// unsafePath. The chmod is needed because mkdir leaves an existing folder's mode alone and applies
// the umask to a new one.
void createPrivateFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) files::throwErrno("cannot create folder", folder, errno);
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) files::throwErrno("cannot create folder", folder, errno);
  if (!S_ISDIR(st.st_mode)) throw BridgeError(BridgeError::Case::unsafePath);
  if (::chmod(folder.c_str(), 0700) != 0) files::throwErrno("cannot set permissions", folder, errno);
}

// Moves the finished folder into place without ever replacing something that appeared there.
void moveIntoPlace(const fs::path& staging, const fs::path& destination) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error == EEXIST || error == ENOTEMPTY) throw BridgeError::invalidArgument("交接文件夹已存在");
  // File systems without RENAME_NOREPLACE: the existence check just before is the guard.
  if (error == EINVAL || error == ENOSYS) {
    if (::rename(staging.c_str(), destination.c_str()) == 0) return;
    error = errno;
    // POSIX lets rename report a target folder that is not empty by either code.
    if (error == EEXIST || error == ENOTEMPTY) throw BridgeError::invalidArgument("交接文件夹已存在");
  }
  files::throwErrno("cannot move handoff folder into place", destination, error);
}

void copySkillFolder(const fs::path& skillFolder, const fs::path& target) {
  files::createDirectories(target, 0700);
  // createPrivateFolder makes one level at a time, so a nested folder has to be listed before its
  // own subfolders. Items that are neither folders nor regular files are left out of the copy.
  for (const auto& item : enumerateSkillFolder(skillFolder)) {
    fs::path copy = target / item.relativePath;
    if (item.isDirectory) {
      createPrivateFolder(copy);
    } else if (item.isRegularFile) {
      writePrivateFileAtomically(files::readFile(item.path), copy);
    }
  }
}

}  // namespace

nlohmann::json BridgeHandoffManifest::toJson() const {
  nlohmann::json j = {{"schemaVersion", schemaVersion},
                      {"skill", skill},
                      {"skillVersion", skillVersion},
                      {"createdAt", createdAt},
                      {"recordings", toJsonArray(recordings)},
                      {"complete", complete},
                      {"instruction", instruction}};
  putOptional(j, "requestedDay", requestedDay);
  return j;
}

// The struct's default values never fill in for a missing key: everything but requestedDay is
// required.
BridgeHandoffManifest BridgeHandoffManifest::fromJson(const nlohmann::json& j) {
  expectObject(j, "handoff manifest");
  BridgeHandoffManifest m;
  m.schemaVersion = required<std::int64_t>(j, "schemaVersion");
  m.skill = required<std::string>(j, "skill");
  m.skillVersion = required<std::string>(j, "skillVersion");
  m.createdAt = required<std::string>(j, "createdAt");
  m.requestedDay = optional<std::string>(j, "requestedDay");
  m.recordings = required<std::vector<BridgeRecording>>(j, "recordings");
  m.complete = required<bool>(j, "complete");
  m.instruction = required<std::string>(j, "instruction");
  return m;
}

std::string shellCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line.push_back('\'');
    for (char c : words[i]) {
      // A backslash has no effect inside single quotes, so the quote must be written outside them:
      // Bob's becomes 'Bob'\''s'. An empty word still yields '' and keeps its place as an
      // argument.
      if (c == '\'') line += "'\\''";
      else line.push_back(c);
    }
    line.push_back('\'');
  }
  return line;
}

std::string handoffReadme(const std::string& briefTask, const BridgeConfiguration& configuration,
                          const std::string& clientID, const fs::path& credentialURL) {
  std::string readme = "# 每日录音简报交接\n\n" + briefTask +
                       "\n\n先读 skills/daily-audio-brief/SKILL.md，再读 recordings.json。完整模板和内容约定已随附。"
                       "文件路径仅在获授权的这台电脑上有效，网页或云端 Agent 不能直接读取。\n";
  if (!configuration.executableURL) return readme;
  // Absolute paths: the agent runs the command from its own project folder.
  std::string command = shellCommandLine({files::standardize(*configuration.executableURL).string(), "list",
                                          "--library", files::standardize(configuration.libraryRoot).string(),
                                          "--state", files::standardize(configuration.stateRoot).string(),
                                          "--client", clientID, "--credential",
                                          files::standardize(credentialURL).string()});
  readme += "\n本地项目入口（已有授权）：\n\n```sh\n" + command + "\n```" +
            "\n\n将 list 替换为 get --id UUID、transcribe --id UUID、job --id UUID 或 transcript --job UUID；"
            "通过 --cursor 继续分页。使用 render-brief --input brief.json --output daily-brief.html 生成成品。\n";
  return readme;
}

void BridgeService::exportHandoff(const fs::path& destinationFolder, const std::optional<std::string>& day) const {
  const fs::path destination = files::standardize(destinationFolder);
  // Fails early, before the recordings are read; the destination is tested again just before the
  // move.
  if (files::existsNoFollow(destination)) throw BridgeError::invalidArgument("交接文件夹已存在，请选择新名称");

  if (!configuration_.assetsRoot) throw BridgeError::invalidArgument("缺少完整 Skill 文件夹");
  const fs::path skillFolder = containedFileURL(kSkillFolder, *configuration_.assetsRoot, true);
  // Called for its exception alone, so that an incomplete skill folder stops the export before
  // anything is written.
  for (const char* requiredFile : kRequiredSkillFiles) containedFileURL(requiredFile, skillFolder, true);

  std::vector<BridgeRecording> recordings;
  std::optional<std::string> cursor;
  // The first call has no cursor, and a page without a next cursor ends the loop.
  do {
    BridgeRecordingPage page = list(day, kHandoffListLimit, cursor);
    for (const auto& summary : page.recordings) recordings.push_back(get(summary.id, day));
    cursor = page.nextCursor;
  } while (cursor);
  if (recordings.empty()) throw BridgeError(BridgeError::Case::missingRecording);

  // A rename works only within one file system, hence the destination's own parent. The UUID keeps
  // parallel exports apart.
  const fs::path staging = destination.parent_path() / (".handoff-" + toUpperASCII(makeUUID()));
  createPrivateFolder(staging);
  try {
    copySkillFolder(skillFolder, staging / kSkillFolder);

    std::vector<std::string> ids;
    BridgeHandoffManifest manifest;
    manifest.createdAt = formatTimestamp(now());
    manifest.requestedDay = day;
    manifest.complete = true;
    for (const auto& recording : recordings) {
      ids.push_back(recording.recording.id);
      // Without a day the time mapping does not matter. With one, absent or partial day coverage
      // marks the whole manifest incomplete, even if the recording's audio is all there.
      bool mapped = !day || (recording.dayCoverage && recording.dayCoverage->mappingComplete);
      if (!recording.complete || !mapped) manifest.complete = false;
    }
    manifest.instruction = briefTaskText(ids, day);
    // The recordings are moved out here, so the checks further down work from ids.
    manifest.recordings = std::move(recordings);
    writePrivateFileAtomically(writeJson(manifest.toJson(), kStateFileJson), staging / "recordings.json");
    writePrivateFileAtomically(handoffReadme(manifest.instruction, configuration_, clientID_, credentialURL_),
                               staging / "README.md");

    // A grant revoked or narrowed, or a recording deleted, while the folder was written.
    BridgeGrant grant = access_.authorize(clientID_, credentialURL_);
    for (const auto& id : ids) {
      // One lost recording fails the whole handoff, because recordings.json already contains it.
      if (!grant.scope.allows(id)) throw BridgeError(BridgeError::Case::notAuthorized);
      if (library_.hasTombstone(id)) throw BridgeError(BridgeError::Case::missingRecording);
    }

    // Keep this directly before the move: the plain rename used as a fallback can replace an empty
    // folder.
    if (files::existsNoFollow(destination)) throw BridgeError::invalidArgument("交接文件夹已存在");
    moveIntoPlace(staging, destination);
  } catch (...) {
    std::error_code ignored;
    // The error code overload keeps a failed cleanup from replacing the exception that is
    // rethrown.
    fs::remove_all(staging, ignored);
    throw;
  }
  // Makes the rename itself last through a crash. It stands outside the try block because the
  // folder is already in place and must not be removed.
  files::syncPath(destination.parent_path());
}

}  // namespace sonvella
