/*
 * Turns a recording's state into its title and status line by walking ordered checks in which the
 * first match wins. The title falls through from custom title to recovery text to formatted start
 * time, and ends at the receiving text. Dates go through one ICU formatter per thread, rebuilt
 * when the locale or TZ setting changes.
 */
#include "recording-library/display_text.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>

#include "foundation/timestamp.h"

namespace sonvella {

namespace {

// The user's locale for dates: LC_ALL, then LC_TIME, then LANG ("zh_CN.UTF-8" -> "zh_CN").
std::string userLocaleName() {
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string text = value;
    // Cuts the encoding and modifier, so "de_DE@euro" gives "de_DE" and "C.UTF-8" gives "C", which
    // the next check then catches.
    text = text.substr(0, text.find_first_of(".@"));
    if (text == "C" || text == "POSIX") return "en_US_POSIX";
    return text;
  }
  return "en_US_POSIX";
}

// Medium date and short time in the user's locale and zone; formatters are cached per locale
// and TZ value because listings format every recording.
std::string formatUserDateTime(Instant instant) {
  struct Cached {
    std::string key;
    std::unique_ptr<icu::DateFormat> format;
  };
  thread_local Cached cached;
  const char* tz = std::getenv("TZ");
  std::string key = userLocaleName() + "|" + (tz ? tz : "");
  // The key is stored only after a successful build, so a failed one is tried again on the next
  // call.
  if (!cached.format || cached.key != key) {
    icu::Locale locale = icu::Locale::createCanonical(userLocaleName().c_str());
    cached.format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    if (!cached.format) return formatTimestamp(instant);
    cached.format->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
    cached.key = key;
  }
  icu::UnicodeString out;
  double millis = static_cast<double>(instant.time_since_epoch().count()) / 1000.0;
  cached.format->format(millis, out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace

std::string displayTitle(const LocalPhoneRecording& record) {
  if (record.customTitle && !record.customTitle->empty()) return *record.customTitle;
  if (record.indexRecoveryPending == true && !record.manifest) return "等待恢复的录音";
  if (record.manifest) {
    // A start time that does not parse falls through to the receiving text.
    if (auto instant = parseTimestamp(record.manifest->recordedAt)) return formatUserDateTime(*instant);
  }
  return "正在接收录音";
}

std::string statusLine(const LocalPhoneRecording& record) {
  if (record.indexRecoveryPending == true && !record.manifest) return "原音频已保留 · 等待重建清单";
  if (!record.manifest) return "正在接收";
  // Must precede the finalized and receipt checks, since a released copy shows this text whatever
  // those say.
  if (record.localCopyReleased == true) return "已存 iCloud · 本机副本已释放";
  if (!record.manifest->finalized) return "录音中";
  if (!record.receipt) return "正在同步";
  if (record.manifest->interrupted) return "已保存 · 曾中断";
  return "已保存";
}

}  // namespace sonvella
