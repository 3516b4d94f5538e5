#include "brief-renderer/brief_validation.h"

#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

#include "brief-renderer/brief_sources_check.h"
#include "foundation/text.h"
#include "foundation/uuid.h"

namespace sonvella::BriefRenderer {
namespace {

// Tolerance for sums of floating point seconds that agents add up themselves.
constexpr double kTotalSlack = 0.15;

[[noreturn]] void fail(const char* message) { throw RenderError::invalid(message); }

bool isFinite(double value) { return std::isfinite(value); }

bool isKnownTimeZone(std::string_view identifier) {
  if (identifier.empty()) return false;
  icu::UnicodeString name = icu::UnicodeString::fromUTF8(icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())));
  icu::UnicodeString canonical;
  UBool isSystem = false;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getCanonicalID(name, canonical, isSystem, status);
  return U_SUCCESS(status) && isSystem;
}

// "^\d{4}-\d{2}-\d{2}$" over ASCII digits.
bool looksLikeDay(std::string_view date) {
  if (date.size() != 10) return false;
  for (size_t i = 0; i < date.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

std::unique_ptr<icu::SimpleDateFormat> makeFormatter(const char* pattern, const char* locale, const icu::TimeZone& zone) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc(locale);
  auto formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), loc, status);
  auto calendar = std::make_unique<icu::GregorianCalendar>(zone, loc, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU date formatter unavailable");
  formatter->adoptCalendar(calendar.release());
  formatter->setLenient(false);
  return formatter;
}

// Selected ranges of a recording: its own, or the whole recording.
std::vector<AudioRange> selectedRangesOf(const Recording& r) {
  if (r.selectedRanges) return *r.selectedRanges;
  return {AudioRange{0, r.durationSeconds}};
}

double lengthOf(const std::vector<AudioRange>& ranges) {
  double sum = 0;
  for (const auto& r : ranges) sum += r.endSeconds - r.startSeconds;
  return sum;
}

void validateDocumentFields(const Document& d) {
  if (d.schemaVersion != 1) fail("不支持的材料版本");
  formatBriefDate(d.date, d.timeZone);
  if (!checkBriefText(d.title, 240)) fail("标题为空或过长");
  if (d.brandName && !checkBriefText(*d.brandName, 40)) fail("品牌名称为空或过长");
  if (d.accentColor) {
    const std::string& c = *d.accentColor;
    bool ok = c.size() == 7 && c[0] == '#' &&
              std::all_of(c.begin() + 1, c.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
    if (!ok) fail("强调色格式不正确");
  }
  if (d.introduction && !checkBriefText(*d.introduction, 2000)) fail("引言为空或过长");
}

void validateCoverage(const Document& d) {
  const Coverage& c = d.coverage;
  if (c.expectedRecordings > 2000 || c.expectedRecordings < c.processedRecordings) fail("录音数量不一致");
  if (c.expectedRecordings != static_cast<std::int64_t>(d.recordings.size())) fail("录音清单不完整");
  if (!isFinite(c.totalAudioSeconds) || c.totalAudioSeconds < 0 || c.totalAudioSeconds > 10'000'000 ||
      !isFinite(c.processedAudioSeconds) || c.processedAudioSeconds < 0 ||
      c.processedAudioSeconds > c.totalAudioSeconds + kRangeSlack)
    fail("处理时长不一致");
  if (c.complete) {
    if (c.processedRecordings != c.expectedRecordings ||
        std::abs(c.totalAudioSeconds - c.processedAudioSeconds) > kRangeSlack || !c.issues.empty())
      fail("尚有材料未处理，不能标为完整");
  } else if (c.issues.size() > 200) {
    fail("问题说明无效");
  }
  for (const auto& issue : c.issues) {
    if (!checkBriefText(issue, 2000)) fail("问题说明无效");
  }
}

void validateRecordings(const Document& d) {
  std::unordered_map<std::string, size_t> seen;
  seen.reserve(d.recordings.size());
  for (size_t i = 0; i < d.recordings.size(); ++i) {
    const Recording& r = d.recordings[i];
    auto id = parseUUID(r.id);
    if (!id) fail("录音编号无效");
    if (!seen.emplace(*id, i).second) fail("录音编号重复");
    if (!checkBriefText(r.label, 160)) fail("录音名称无效");
    if (!isFinite(r.durationSeconds) || r.durationSeconds <= 0 || r.durationSeconds > 1'000'000) fail("录音时长无效");
    if (r.selectedRanges) {
      const auto& ranges = *r.selectedRanges;
      if (ranges.empty() || ranges.size() > 10000) fail("日期范围为空或过多");
      double runningEnd = 0;
      for (const auto& range : ranges) {
        if (!isFinite(range.startSeconds) || !isFinite(range.endSeconds) || range.startSeconds < runningEnd ||
            !(range.startSeconds < range.endSeconds) || range.endSeconds > r.durationSeconds + kRangeSlack)
          fail("日期范围重叠或越界");
        runningEnd = range.endSeconds;
      }
    }
  }
}

// Checks the processed ranges and returns each recording's resolved ranges for the sources.
std::vector<RecordingRanges> validateProcessedMaterial(const Document& d) {
  const Coverage& c = d.coverage;
  std::vector<RecordingRanges> resolved;
  resolved.reserve(d.recordings.size());
  std::int64_t fullyProcessed = 0;
  double processedSum = 0;
  double selectedSum = 0;
  for (const Recording& r : d.recordings) {
    if (!r.processedRanges && !c.complete) fail("阶段简报必须声明每条录音的已处理范围");
    RecordingRanges ranges{selectedRangesOf(r), {}};
    if (r.processedRanges) ranges.processed = *r.processedRanges;
    else if (c.complete) ranges.processed = ranges.selected;
    if (ranges.processed.size() > 10000) fail("已处理范围过多");
    double runningEnd = 0;
    for (const auto& p : ranges.processed) {
      if (!isFinite(p.startSeconds) || !isFinite(p.endSeconds) || p.startSeconds < runningEnd ||
          !(p.startSeconds < p.endSeconds))
        fail("已处理范围重叠或无效");
      // Selected ranges are ordered and disjoint: only the last one starting at or before the
      // processed start can hold it.
      const AudioRange* holder = lastStartingAtOrBefore(ranges.selected, p.startSeconds);
      if (!holder || p.endSeconds > holder->endSeconds + kRangeSlack) fail("已处理范围不在所选材料内");
      runningEnd = p.endSeconds;
    }
    double selectedLength = lengthOf(ranges.selected);
    double processedLength = lengthOf(ranges.processed);
    if (std::abs(selectedLength - processedLength) <= kRangeSlack) ++fullyProcessed;
    processedSum += processedLength;
    selectedSum += selectedLength;
    resolved.push_back(std::move(ranges));
  }
  if (fullyProcessed != c.processedRecordings || std::abs(processedSum - c.processedAudioSeconds) > kTotalSlack)
    fail("已处理范围与进度统计不符");
  if (std::abs(selectedSum - c.totalAudioSeconds) > kTotalSlack) fail("录音清单与总时长不符");
  return resolved;
}

void validateSections(const Document& d, const std::vector<RecordingRanges>& ranges) {
  if (d.sections.size() > 6) fail("栏目重复");
  bool seenKind[6] = {};
  for (const auto& s : d.sections) {
    auto k = static_cast<size_t>(s.kind);
    if (seenKind[k]) fail("栏目重复");
    seenKind[k] = true;
  }
  const BriefSourcesCheck sources(d, ranges);

  for (const auto& section : d.sections) {
    if (section.entries.size() > 100) fail("栏目内容过多");
    for (const auto& entry : section.entries) {
      if (!(d.coverage.processedAudioSeconds > 0)) fail("没有处理过的录音，不能生成内容");
      if (!checkBriefText(entry.title, 200) || !checkBriefText(entry.body, 12000)) fail("条目内容为空或过长");
      if (entry.sources.size() > 20) fail("来源过多");
      bool isSuggestion = entry.kind == EntryKind::suggestion;
      if (!isSuggestion && entry.sources.empty()) fail("事实、承诺、想法及摘句必须有录音来源");
      if (isSuggestion != (section.kind == SectionKind::suggestions)) fail("建议必须放在独立的建议栏目");
      if (entry.uncertainty && !checkBriefText(*entry.uncertainty, 2000)) fail("待核对说明无效");
      for (const auto& source : entry.sources) sources.check(source);
    }
  }
}

}  // namespace

bool checkBriefText(std::string_view text, size_t limit) {
  if (text::trimWhitespace(text).empty()) return false;
  // A grapheme holds at least one byte, so short texts need no counting.
  return text.size() <= limit || text::graphemeCount(text) <= limit;
}

std::string formatBriefDate(std::string_view date, std::string_view timeZone) {
  if (!isKnownTimeZone(timeZone) || !looksLikeDay(date)) fail("日期或时区无效");
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(timeZone.data(), static_cast<int32_t>(timeZone.size())))));

  // The calendar date itself, read strictly and written back ("2024-02-30" fails). It is read in
  // UTC: a strict parse in the zone would also refuse days whose local midnight is skipped by a
  // daylight-saving change (São Paulo, 2018-11-04), although those days exist.
  std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::createTimeZone("Etc/UTC"));
  auto parser = makeFormatter("yyyy-MM-dd", "en_US_POSIX", *utc);
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(date.data(), static_cast<int32_t>(date.size())));
  icu::ParsePosition position(0);
  UDate utcDay = parser->parse(input, position);
  icu::UnicodeString roundTrip;
  if (position.getErrorIndex() >= 0 || position.getIndex() == 0 || parser->format(utcDay, roundTrip) != input)
    fail("日期无效");

  // The same day in the zone: noon of it must exist there, which only fails for a day the zone
  // skipped as a whole (Pacific/Apia, 2011-12-30).
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar fields(*utc, icu::Locale("en_US_POSIX"), status);
  fields.setTime(utcDay, status);
  int32_t year = fields.get(UCAL_EXTENDED_YEAR, status);
  int32_t month = fields.get(UCAL_MONTH, status);
  int32_t day = fields.get(UCAL_DATE, status);
  icu::GregorianCalendar local(*zone, icu::Locale("en_US_POSIX"), status);
  local.clear();
  local.set(UCAL_EXTENDED_YEAR, year);
  local.set(UCAL_MONTH, month);
  local.set(UCAL_DATE, day);
  local.set(UCAL_HOUR_OF_DAY, 12);
  UDate noon = local.getTime(status);
  local.setTime(noon, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU calendar unavailable");
  if (local.get(UCAL_EXTENDED_YEAR, status) != year || local.get(UCAL_MONTH, status) != month ||
      local.get(UCAL_DATE, status) != day)
    fail("日期无效");

  auto display = makeFormatter("yyyy年M月d日 EEEE", "zh_CN", *zone);
  icu::UnicodeString shown;
  display->format(noon, shown);
  std::string out;
  shown.toUTF8String(out);
  return out;
}

void validateBrief(const Document& document) {
  validateDocumentFields(document);
  validateCoverage(document);
  validateRecordings(document);
  auto ranges = validateProcessedMaterial(document);
  validateSections(document, ranges);
}

}  // namespace sonvella::BriefRenderer
