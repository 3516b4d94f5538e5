#include "brief-renderer/brief_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "brief-renderer/brief_validation.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "foundation/uuid.h"

namespace sonvella::BriefRenderer {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* message) { throw RenderError::invalid(message); }

// The template split once into literal text and placeholder names, in order.
struct TemplatePiece {
  std::string_view literal;
  std::string_view name;  // empty after the last placeholder
};

// Matches "\{\{([A-Z_]+)\}\}" left to right. Values are inserted in one pass afterwards, so they
// are never scanned for placeholders themselves.
std::vector<TemplatePiece> splitTemplate(std::string_view page) {
  std::vector<TemplatePiece> pieces;
  size_t literalStart = 0;
  size_t i = 0;
  while (i + 1 < page.size()) {
    if (page[i] == '{' && page[i + 1] == '{') {
      size_t j = i + 2;
      while (j < page.size() && ((page[j] >= 'A' && page[j] <= 'Z') || page[j] == '_')) ++j;
      if (j > i + 2 && j + 1 < page.size() && page[j] == '}' && page[j + 1] == '}') {
        pieces.push_back({page.substr(literalStart, i - literalStart), page.substr(i + 2, j - i - 2)});
        i = j + 2;
        literalStart = i;
        continue;
      }
    }
    ++i;
  }
  pieces.push_back({page.substr(literalStart), {}});
  return pieces;
}

struct Placeholder {
  std::string_view name;
  std::string value;
};

std::string fillTemplate(const std::vector<Placeholder>& values, size_t sizeHint) {
  static const std::vector<TemplatePiece> pieces = splitTemplate(pageTemplate());
  std::string out;
  out.reserve(pageTemplate().size() + sizeHint);
  for (const auto& piece : pieces) {
    out += piece.literal;
    if (piece.name.empty()) continue;
    const Placeholder* found = nullptr;
    for (const auto& v : values) {
      if (v.name == piece.name) found = &v;
    }
    if (!found) fail("模板缺少字段");
    out += found->value;
  }
  return out;
}

size_t characterCount(std::string_view text, size_t atLeast) {
  // Every character takes at least one byte: short texts need no counting.
  return text.size() <= atLeast ? text.size() : text::graphemeCount(text);
}

void appendInteger(std::string& out, long long value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

std::string sourceAddress(const Source& source) {
  std::string address = "sonvella://recording/" + toLowerASCII(source.recordingID) + "?t=";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, source.startSeconds, std::chars_format::fixed, 3);
  address.append(buffer, result.ptr);
  return address;
}

const char* sectionHeading(SectionKind kind) {
  switch (kind) {
    case SectionKind::highlights: return "今天，值得记住";
    case SectionKind::events: return "发生的事";
    case SectionKind::decisions: return "有了答案";
    case SectionKind::actions: return "接下来，做这些";
    case SectionKind::ideas: return "留住的念头";
    case SectionKind::suggestions: return "可以试试";
  }
  return "";
}

const char* entryLabel(EntryKind kind) {
  switch (kind) {
    case EntryKind::fact: return "记录";
    case EntryKind::decision: return "决定";
    case EntryKind::commitment: return "承诺";
    case EntryKind::idea: return "想法";
    case EntryKind::suggestion: return "建议";
    case EntryKind::quote: return "录音摘句";
  }
  return "";
}

class PageBuilder {
 public:
  explicit PageBuilder(const Document& document) : document_(document) {
    for (const auto& r : document.recordings) labels_.emplace(toLowerASCII(r.id), &r.label);
  }

  std::string sections() const {
    std::string out;
    for (const auto& section : document_.sections) {
      if (section.entries.empty()) continue;
      std::string_view name = jsonName(section.kind);
      out += "<section class=\"brief-section section-";
      out += name;
      out += "\" aria-labelledby=\"";
      out += name;
      out += "\"><h2 id=\"";
      out += name;
      out += "\">";
      out += sectionHeading(section.kind);
      out += "</h2><div class=\"entries\">";
      for (size_t i = 0; i < section.entries.size(); ++i) {
        if (i > 0) out += '\n';
        appendEntry(out, section.entries[i]);
      }
      out += "</div></section>\n";
    }
    if (out.empty()) {
      out = "<section class=\"empty\"><h2>这一页，等声音抵达。</h2>"
            "<p>目前没有足够的录音材料生成内容。录音整理完成后，可以再试一次。</p></section>";
    }
    return out;
  }

  std::string recordings() const {
    std::string out;
    for (const auto& r : document_.recordings) {
      // Labels are isolated so bidirectional controls in them cannot reorder what follows.
      out += "<li><span><bdi>";
      appendEscapedHTML(out, r.label);
      out += "</bdi></span><span>";
      out += formatDurationText(r.durationSeconds);
      out += "</span><code>";
      out += toLowerASCII(r.id);
      out += "</code></li>";
    }
    return out;
  }

  std::string issues() const {
    if (document_.coverage.issues.empty()) return {};
    std::string out = "<ul>";
    for (const auto& issue : document_.coverage.issues) {
      out += "<li>";
      appendEscapedHTML(out, issue);
      out += "</li>";
    }
    out += "</ul>";
    return out;
  }

  std::string coverageLine() const {
    const Coverage& c = document_.coverage;
    std::string out;
    appendInteger(out, c.processedRecordings);
    out += " / ";
    appendInteger(out, c.expectedRecordings);
    out += " 条录音，已整理 ";
    out += formatDurationText(c.processedAudioSeconds);
    return escapeHTML(out);
  }

 private:
  void appendEntry(std::string& out, const Entry& entry) const {
    out += "<article class=\"entry kind-";
    out += jsonName(entry.kind);
    out += "\"><span class=\"entry-kind\">";
    out += entryLabel(entry.kind);
    out += "</span><h3>";
    appendEscapedHTML(out, entry.title);
    out += "</h3>";
    bool isLong = characterCount(entry.body, 640) > 640;
    if (isLong) out += "<details class=\"long-entry\" open><summary>完整记录</summary>";
    out += "<p>";
    appendBody(out, entry.body);
    out += "</p>";
    if (isLong) out += "</details>";
    if (entry.uncertainty) {
      out += "<p class=\"uncertainty\">待核对：";
      appendEscapedHTML(out, *entry.uncertainty);
      out += "</p>";
    }
    if (!entry.sources.empty()) {
      out += "<div class=\"sources\">";
      for (size_t i = 0; i < entry.sources.size(); ++i) {
        if (i > 0) out += ' ';
        appendSource(out, entry.sources[i]);
      }
      out += "</div>";
    }
    out += "</article>";
  }

  static void appendBody(std::string& out, std::string_view body) {
    size_t start = 0;
    for (;;) {
      size_t newline = body.find('\n', start);
      appendEscapedHTML(out, body.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start));
      if (newline == std::string_view::npos) break;
      out += "<br>";
      start = newline + 1;
    }
  }

  void appendSource(std::string& out, const Source& source) const {
    // Validation guarantees every source names a recording of the document.
    const std::string& label = *labels_.at(toLowerASCII(source.recordingID));
    std::string time = formatSourceTime(source.startSeconds);
    if (source.endSeconds) time += "–" + formatSourceTime(*source.endSeconds);
    std::string escapedLabel = escapeHTML(label);
    out += "<a class=\"source\" href=\"";
    out += sourceAddress(source);
    out += "\" aria-label=\"回听";
    out += escapedLabel;
    out += "，";
    out += time;
    out += "\"><span aria-hidden=\"true\">↗</span> <bdi>";
    out += escapedLabel;
    out += "</bdi> <span class=\"source-time\" dir=\"ltr\">";
    out += time;
    out += "</span></a>";
  }

  const Document& document_;
  std::unordered_map<std::string, const std::string*> labels_;
};

// Reads a regular file of at most kMaximumInputBytes from an already opened descriptor, so the
// checked file is the one read.
std::string readBriefInput(const fs::path& input) {
  // Non-blocking so that a FIFO cannot hang the open; it is refused below anyway.
  files::UniqueFd fd = files::openFile(input, O_RDONLY | O_NONBLOCK);
  const struct stat st = files::statOf(fd.get(), input);
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > kMaximumInputBytes)
    fail("输入不是有效的简报 JSON 文件");
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  // One byte past the limit is enough for renderBrief to refuse a file that grew meanwhile.
  while (bytes.size() <= kMaximumInputBytes) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      files::throwErrno("cannot read", input, errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace

void appendEscapedHTML(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* replacement;
    switch (text[i]) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = "&quot;"; break;
      case '\'': replacement = "&#39;"; break;
      default: continue;
    }
    out.append(text.data() + plain, i - plain);
    out += replacement;
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedHTML(out, text);
  return out;
}

std::string formatDurationText(double seconds) {
  long long total = std::llround(seconds);
  std::string out;
  if (total < 60) {
    appendInteger(out, total);
    out += "秒";
  } else if (total < 3600) {
    appendInteger(out, total / 60);
    out += "分";
    appendInteger(out, total % 60);
    out += "秒";
  } else {
    appendInteger(out, total / 3600);
    out += "小时";
    appendInteger(out, total % 3600 / 60);
    out += "分";
  }
  return out;
}

std::string formatSourceTime(double seconds) {
  long long total = seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
  char buffer[48];
  if (total >= 3600) std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, total % 3600 / 60, total % 60);
  else std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", total / 60, total % 60);
  return buffer;
}

std::string renderBrief(std::string_view json) {
  if (json.size() > kMaximumInputBytes) fail("材料超过 8 MB");
  Document d = decodeDocument(json);
  validateBrief(d);

  PageBuilder builder(d);
  std::string brand = escapeHTML(d.brandName.value_or("每日简报"));
  std::string title = escapeHTML(d.title);
  std::string coverage = builder.coverageLine();
  const Coverage& c = d.coverage;
  std::string issues = builder.issues();
  std::string partialNotice;
  if (!c.complete) {
    partialNotice = "<aside class=\"partial-notice\" role=\"note\"><strong>这是一份阶段简报</strong><p>尚未处理的录音不在本次结论中。" +
                    coverage + "。</p>" + issues + "</aside>";
  }
  std::string introduction;
  if (d.introduction) introduction = "<p class=\"introduction\">" + escapeHTML(*d.introduction) + "</p>";
  const char* state = c.expectedRecordings == 0 ? "还没有可用录音" : c.complete ? "所选录音已整理完整" : "部分录音尚未整理";

  std::vector<Placeholder> values{
      {"PAGE_TITLE", title + "｜" + brand},
      {"BRAND", brand},
      {"DATE", escapeHTML(formatBriefDate(d.date, d.timeZone))},
      {"TITLE", title},
      {"INTRODUCTION", std::move(introduction)},
      {"STATE", state},
      {"COVERAGE", coverage},
      {"PARTIAL_NOTICE", std::move(partialNotice)},
      {"SECTIONS", builder.sections()},
      {"TOTAL_DURATION", formatDurationText(c.totalAudioSeconds)},
      {"ISSUES", c.complete ? issues : std::string()},
      {"RECORDINGS", builder.recordings()},
      {"ACCENT", d.accentColor.value_or("#35655d")},
  };
  size_t sizeHint = 0;
  for (const auto& v : values) sizeHint += v.value.size();
  return fillTemplate(values, sizeHint + brand.size());
}

void renderBriefFile(const fs::path& input, const fs::path& output) {
  fs::path source = files::standardize(input);
  fs::path destination = files::standardize(output);
  if (source == destination) fail("输出不能覆盖输入材料");
  std::string page = renderBrief(readBriefInput(source));
  files::createDirectories(destination.parent_path(), 0777);
  files::writeFileAtomically(destination, page, 0666);
}

}  // namespace sonvella::BriefRenderer
