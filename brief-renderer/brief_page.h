#pragma once
// The brief's self-contained HTML page: the document is validated, then its escaped texts fill the
// page template that is compiled into the program.
#include <filesystem>
#include <string>
#include <string_view>

#include "brief-renderer/brief_document.h"

namespace sonvella::BriefRenderer {

// Largest brief JSON accepted, in bytes.
inline constexpr size_t kMaximumInputBytes = 8 * 1024 * 1024;

// The template's own bytes, embedded at build time from the skill folder's assets/brief.html.
std::string_view pageTemplate();

// Validates the document's JSON bytes and returns the page. Throws RenderError::invalid,
// JsonDecodingError for JSON that does not decode into a document.
std::string renderBrief(std::string_view json);

// Renders the file at `input` into `output`, replaced atomically; parent folders are created.
// Refuses to overwrite the input and to read anything but a regular file of at most 8 MiB.
// File errors pass through as std::filesystem::filesystem_error.
void renderBriefFile(const std::filesystem::path& input, const std::filesystem::path& output);

// "&", "<", ">", '"' and "'" as character references.
std::string escapeHTML(std::string_view text);
void appendEscapedHTML(std::string& out, std::string_view text);

// Rounded to whole seconds: "45秒", "59分7秒", "4小时5分".
std::string formatDurationText(double seconds);

// Rounded down: "01:05" below an hour, "1:02:05" from an hour on; negatives are "00:00".
std::string formatSourceTime(double seconds);

}  // namespace sonvella::BriefRenderer
