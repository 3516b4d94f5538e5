#pragma once
// The "daily-audio-brief" skill folder, read whole as text so an agent can save it into a project.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonvella {

inline constexpr const char* kSkillName = "daily-audio-brief";
inline constexpr const char* kSkillVersion = "1.0.0";
inline constexpr const char* kSkillFolder = "skills/daily-audio-brief";
inline constexpr std::uintmax_t kSkillFileLimit = 1048576;
inline constexpr std::uintmax_t kSkillTotalLimit = 2097152;
// Files without which the skill cannot guide an agent to a brief the renderer accepts.
inline constexpr const char* kRequiredSkillFiles[] = {"SKILL.md", "assets/brief.html", "references/contract.md"};

struct BridgeSkillPackage {
  std::string name = kSkillName;
  std::string version = kSkillVersion;
  std::map<std::string, std::string> files;  // "/"-separated relative path -> full text

  bool operator==(const BridgeSkillPackage&) const = default;
  nlohmann::json toJson() const;
  static BridgeSkillPackage fromJson(const nlohmann::json& j);
};

// Reads every file of skills/daily-audio-brief under `assetsRoot`. Refuses symbolic links,
// files over 1 MiB, more than 2 MiB in all, files that are not UTF-8, and a folder lacking
// the required files, each with its own BridgeError.
BridgeSkillPackage loadSkillPackage(const std::optional<std::filesystem::path>& assetsRoot);

// One item of the skill folder, found by a recursive walk that includes hidden items.
struct SkillFolderItem {
  std::string relativePath;  // "/"-separated
  std::filesystem::path path;
  bool isDirectory = false;
  bool isRegularFile = false;
};

// Walks the skill folder (symbolic links refused with unsafePath); items in path order so the
// outcome does not depend on the order the file system lists them.
std::vector<SkillFolderItem> enumerateSkillFolder(const std::filesystem::path& skillFolder);

}  // namespace sonvella
