#include "recording-library/day_coverage.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "foundation/json_decode.h"
#include "foundation/timestamp.h"

namespace sonvella {

namespace {

using C = LocalIntegrityError::Case;
[[noreturn]] void fail() { throw LocalIntegrityError(C::invalidManifest); }

std::string dayText(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

bool allDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// A Gregorian calendar per zone, kept per thread: listings map every recording's spans and
// building a calendar costs far more than using one.
icu::Calendar& calendarFor(const std::string& zoneID) {
  thread_local std::unordered_map<std::string, std::unique_ptr<icu::Calendar>> cache;
  auto it = cache.find(zoneID);
  if (it != cache.end()) return *it->second;
  if (!isKnownTimeZone(zoneID)) fail();
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneID)), status);
  if (U_FAILURE(status)) fail();
  // A local midnight that a clock change skips starts the day at the first valid instant.
  calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  // One that a clock change repeats starts it at its first occurrence.
  calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  return *cache.emplace(zoneID, std::move(calendar)).first->second;
}

struct DayInterval {
  double startMillis;
  double endMillis;
  std::string day;
};

// Local midnight to next local midnight around `millis`, from the calendar's own fields, so
// days of 23 and 25 hours come out right.
DayInterval dayContaining(icu::Calendar& calendar, double millis) {
  UErrorCode status = U_ZERO_ERROR;
  calendar.setTime(millis, status);
  int year = calendar.get(UCAL_YEAR, status);
  int month = calendar.get(UCAL_MONTH, status);
  int day = calendar.get(UCAL_DATE, status);
  calendar.clear();
  calendar.set(year, month, day, 0, 0, 0);
  double start = calendar.getTime(status);
  calendar.clear();
  calendar.set(year, month, day + 1, 0, 0, 0);
  double end = calendar.getTime(status);
  if (U_FAILURE(status)) fail();
  return {start, end, dayText(year, month + 1, day)};
}

}  // namespace

nlohmann::json LocalDailySlice::toJson() const {
  return {{"recordingID", recordingID}, {"day", day},         {"mediaStart", mediaStart},
          {"mediaEnd", mediaEnd},       {"wallStart", wallStart}, {"wallEnd", wallEnd},
          {"timeZoneIdentifier", timeZoneIdentifier}};
}

LocalDailySlice LocalDailySlice::fromJson(const nlohmann::json& j) {
  expectObject(j, "daily slice");
  return {required<std::string>(j, "recordingID"), required<std::string>(j, "day"),
          required<double>(j, "mediaStart"),       required<double>(j, "mediaEnd"),
          required<std::string>(j, "wallStart"),   required<std::string>(j, "wallEnd"),
          required<std::string>(j, "timeZoneIdentifier")};
}

nlohmann::json LocalDayCoverage::toJson() const {
  return {{"slices", toJsonArray(slices)},
          {"mappingComplete", mappingComplete},
          {"unmappedDurationSeconds", unmappedDurationSeconds}};
}

LocalDayCoverage LocalDayCoverage::fromJson(const nlohmann::json& j) {
  expectObject(j, "day coverage");
  return {required<std::vector<LocalDailySlice>>(j, "slices"), required<bool>(j, "mappingComplete"),
          required<double>(j, "unmappedDurationSeconds")};
}

bool isValidDay(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  std::string_view y = day.substr(0, 4), m = day.substr(5, 2), d = day.substr(8, 2);
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return false;
  int year = std::stoi(std::string(y)), month = std::stoi(std::string(m)), date = std::stoi(std::string(d));
  // A strict UTC Gregorian calendar refuses field values out of range (month 13, February 30).
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(icu::TimeZone::getGMT()->clone(), status);
  if (U_FAILURE(status)) return false;
  calendar.setLenient(false);
  calendar.clear();
  calendar.set(year, month - 1, date);
  double millis = calendar.getTime(status);
  if (U_FAILURE(status)) return false;
  calendar.setTime(millis, status);
  int backYear = calendar.get(UCAL_YEAR, status);
  int backMonth = calendar.get(UCAL_MONTH, status);
  int backDate = calendar.get(UCAL_DATE, status);
  return U_SUCCESS(status) && year >= 1 && dayText(backYear, backMonth + 1, backDate) == day;
}

LocalDayCoverage dayCoverage(const LocalManifest& manifest, const std::optional<std::string>& day) {
  validate(manifest);
  return dayCoverageOfValidManifest(manifest, day);
}

LocalDayCoverage dayCoverageOfValidManifest(const LocalManifest& manifest, const std::optional<std::string>& day) {
  if (day && !isValidDay(*day)) fail();
  LocalDayCoverage coverage;
  double covered = 0;
  if (manifest.captureSpans) {
    for (const auto& span : *manifest.captureSpans) {
      auto spanStart = parseTimestamp(span.startedAt);
      if (!spanStart) fail();
      icu::Calendar& calendar = calendarFor(span.timeZoneIdentifier);
      // Instants in milliseconds since the epoch, kept to the microsecond.
      double startMillis = static_cast<double>(spanStart->time_since_epoch().count()) / 1000.0;
      double length = span.mediaEnd - span.mediaStart;
      double endMillis = startMillis + length * 1000.0;
      double cursor = startMillis;
      while (cursor < endMillis) {
        DayInterval interval = dayContaining(calendar, cursor);
        if (!(interval.endMillis > cursor)) fail();
        bool last = !(interval.endMillis < endMillis);
        double sliceEnd = last ? endMillis : interval.endMillis;
        if (!day || interval.day == *day) {
          LocalDailySlice slice;
          slice.recordingID = manifest.id;
          slice.day = interval.day;
          slice.mediaStart = span.mediaStart + (cursor - startMillis) / 1000.0;
          slice.mediaEnd = last ? span.mediaEnd : span.mediaStart + (sliceEnd - startMillis) / 1000.0;
          auto toInstant = [](double millis) {
            return Instant(std::chrono::microseconds(std::llround(millis * 1000.0)));
          };
          slice.wallStart = formatTimestamp(toInstant(cursor));
          slice.wallEnd = formatTimestamp(toInstant(sliceEnd));
          slice.timeZoneIdentifier = span.timeZoneIdentifier;
          coverage.slices.push_back(std::move(slice));
        }
        cursor = sliceEnd;
      }
      covered += length;
    }
  }
  double unmapped = manifest.durationSeconds - covered;
  coverage.unmappedDurationSeconds = unmapped > 0 ? unmapped : 0;
  coverage.mappingComplete = coverage.unmappedDurationSeconds < 0.01;
  return coverage;
}

}  // namespace sonvella
