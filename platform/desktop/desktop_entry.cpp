#include "platform/desktop/desktop_entry.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "foundation/files.h"

namespace sonvella::desktop {

namespace {

fs::path baseDirectory(const char* variable, const char* fallbackUnderHome) {
  const char* value = std::getenv(variable);
  if (value && *value && fs::path(value).is_absolute()) return value;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / fallbackUnderHome;
}

// Escapes of a desktop-entry string value; "\" is the only one an Exec line can contain here.
std::string escapeStringValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

std::string execLine(const fs::path& executable, bool withLink) {
  std::string line = execArgument(executable.string());
  if (withLink) line += " %u";
  return escapeStringValue(line);
}

}  // namespace

fs::path xdgConfigHome() { return baseDirectory("XDG_CONFIG_HOME", ".config"); }
fs::path xdgDataHome() { return baseDirectory("XDG_DATA_HOME", ".local/share"); }

std::string execArgument(const std::string& argument) {
  static const std::string reserved = " \t\"'\\><~|&;$*?#()`";
  bool quote = argument.empty();
  std::string body;
  for (char c : argument) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw std::invalid_argument("a control character cannot stand in an Exec line");
    if (reserved.find(c) != std::string::npos) quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') body += '\\';
    // "%" starts a field code even inside quotes.
    if (c == '%') body += '%';
    body += c;
  }
  return quote ? "\"" + body + "\"" : body;
}

std::string applicationEntry(const fs::path& executable, const std::vector<std::string>& schemes) {
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << kAppDisplayName << "\n"
      << "Comment=回听、整理手表录下的声音\n"
      << "Icon=sonvella\n"
      << "Exec=" << execLine(executable, true) << "\n"
      << "Terminal=false\n"
      << "Categories=AudioVideo;Audio;Player;\n"
      << "StartupNotify=true\n"
      << "StartupWMClass=SonvellaMac\n"
      << "MimeType=";
  for (const auto& scheme : schemes) out << "x-scheme-handler/" << scheme << ";";
  out << "\n";
  return out.str();
}

std::string autostartEntry(const fs::path& executable) {
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << kAppDisplayName << "\n"
      << "Icon=sonvella\n"
      // At login the app starts in the tray; the window opens from there.
      << "Exec=" << execLine(executable, false) << " --minimized\n"
      << "Terminal=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
  return out.str();
}

std::string setKeyFileValue(const std::string& text, const std::string& section, const std::string& key,
                            const std::string& value) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  const std::string header = "[" + section + "]";
  const std::string entry = key + "=" + value;
  auto trimmed = [](const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  std::size_t start = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (trimmed(lines[i]) == header) { start = i; break; }
  if (start == lines.size()) {
    if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
    lines.push_back(header);
    lines.push_back(entry);
  } else {
    std::size_t end = start + 1;
    while (end < lines.size() && trimmed(lines[end]).rfind("[", 0) != 0) ++end;
    bool replaced = false;
    for (std::size_t i = start + 1; i < end; ++i) {
      std::string line = trimmed(lines[i]);
      auto eq = line.find('=');
      if (eq != std::string::npos && trimmed(line.substr(0, eq)) == key) {
        lines[i] = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<long>(start) + 1, entry);
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

void registerDesktopEntry(const fs::path& executable, const std::vector<std::string>& schemes,
                          const fs::path& dataHome, const fs::path& configHome) {
  const fs::path applications = dataHome / "applications";
  files::createDirectories(applications, 0755);
  files::writeFileAtomically(applications / kDesktopFileName, applicationEntry(executable, schemes), 0644);

  files::createDirectories(configHome, 0700);
  const fs::path mimeapps = configHome / "mimeapps.list";
  std::string text;
  if (files::existsNoFollow(mimeapps)) text = files::readFileBounded(mimeapps, 1u << 20);
  for (const auto& scheme : schemes)
    text = setKeyFileValue(text, "Default Applications", "x-scheme-handler/" + scheme, kDesktopFileName);
  files::writeFileAtomically(mimeapps, text, 0644);
}

}  // namespace sonvella::desktop
