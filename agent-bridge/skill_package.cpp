/*
 * Loads the skill folder into memory as a map from relative path to text, and converts that
 * package to and from JSON. A recursive walk first collects and sorts all items, refusing the
 * whole folder at the first symbolic link. The loader then reads the regular files one by one
 * under a per-file and a total limit, and finally checks that the required files are there. A
 * package is returned whole or not at all.
 */
#include "agent-bridge/skill_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/text.h"

namespace sonvella {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void unsafe() { throw BridgeError(BridgeError::Case::unsafePath); }

}  // namespace

nlohmann::json BridgeSkillPackage::toJson() const { return {{"name", name}, {"version", version}, {"files", files}}; }

BridgeSkillPackage BridgeSkillPackage::fromJson(const nlohmann::json& j) {
  expectObject(j, "skill package");
  BridgeSkillPackage package;
  package.name = required<std::string>(j, "name");
  package.version = required<std::string>(j, "version");
  const auto& filesValue = j.at("files");
  // Iterating a JSON array would yield its indices as keys, so "0" could pass for a path; only an
  // object is accepted.
  if (!filesValue.is_object()) throw JsonDecodingError("wrong type for \"files\"");
  for (const auto& [path, text] : filesValue.items()) package.files[path] = decodeValue<std::string>(text, "files");
  return package;
}

std::vector<SkillFolderItem> enumerateSkillFolder(const fs::path& skillFolder) {
  std::vector<SkillFolderItem> items;
  std::error_code ec;
  // With `none` the walk does not descend into linked folders, but it still lists the link itself,
  // which the check below refuses. A folder that cannot be opened ends as unsafePath.
  fs::recursive_directory_iterator it(skillFolder, fs::directory_options::none, ec);
  if (ec) unsafe();
  std::string prefix = skillFolder.string();
  // The slash makes the prefix end at a folder boundary and keeps the relative path from starting
  // with one: "/a/skill/assets/x" under "/a/skill" becomes "assets/x".
  if (prefix.empty() || prefix.back() != '/') prefix += "/";
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) unsafe();
    std::string full = it->path().string();
    if (full.compare(0, prefix.size(), prefix) != 0) unsafe();
    std::string relative = full.substr(prefix.size());
    fs::path resolved = containedFileURL(relative, skillFolder, true);
    struct stat st{};
    // lstat describes the link itself; stat would follow it and the test for a link would never
    // hit.
    if (::lstat(resolved.c_str(), &st) != 0) files::throwErrno("cannot read attributes", resolved, errno);
    if (S_ISLNK(st.st_mode)) unsafe();
    items.push_back({relative, resolved, S_ISDIR(st.st_mode), S_ISREG(st.st_mode)});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check runs. Without this one a partly walked folder would pass as complete.
  if (ec) unsafe();
  std::sort(items.begin(), items.end(),
            [](const SkillFolderItem& a, const SkillFolderItem& b) { return a.relativePath < b.relativePath; });
  return items;
}

BridgeSkillPackage loadSkillPackage(const std::optional<fs::path>& assetsRoot) {
  if (!assetsRoot) throw BridgeError::invalidArgument("缺少完整 Skill 文件夹");
  fs::path skillFolder = containedFileURL(kSkillFolder, *assetsRoot, true);
  BridgeSkillPackage package;
  std::uintmax_t total = 0;
  for (const auto& item : enumerateSkillFolder(skillFolder)) {
    // Folders add no entry of their own, and neither do special items such as pipes.
    if (!item.isRegularFile) continue;
    struct stat st{};
    if (::lstat(item.path.c_str(), &st) != 0) files::throwErrno("cannot read attributes", item.path, errno);
    // Judging by the recorded size first refuses a large file without reading it.
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kSkillFileLimit)
      throw BridgeError::invalidArgument("技能包过大");
    total += static_cast<std::uintmax_t>(st.st_size);
    if (total > kSkillTotalLimit) throw BridgeError::invalidArgument("技能包过大");
    std::string bytes = files::readFileBounded(item.path, kSkillFileLimit);
    // The file may have changed since its size was read; the bytes actually read count.
    total = total - static_cast<std::uintmax_t>(st.st_size) + bytes.size();
    // Both limits are tested again on what was read: a file recorded as 100 bytes but read as 150
    // adds 150 to the total.
    if (bytes.size() > kSkillFileLimit || total > kSkillTotalLimit) throw BridgeError::invalidArgument("技能包过大");
    // The text is passed on as JSON strings, which have to be UTF-8.
    if (!text::isValidUTF8(bytes)) throw BridgeError::invalidArgument("技能包包含不可直接传递的二进制文件");
    package.files.emplace(item.relativePath, std::move(bytes));
  }
  for (const char* requiredFile : kRequiredSkillFiles) {
    // Keys are compared exactly, so "skill.md" does not stand in for "SKILL.md".
    if (!package.files.count(requiredFile)) throw BridgeError::invalidArgument("技能包不完整");
  }
  return package;
}

}  // namespace sonvella
