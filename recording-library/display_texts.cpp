/*
 * Produces the title and status texts for both full recordings and summaries, so the two forms
 * cannot drift apart. Each public overload only reduces its argument to a few plain values. The
 * shared rules in titleOf and statusOf then test these in order, and the first match wins. Start
 * times are formatted by a per-thread ICU formatter that is reused while locale and TZ stay the
 * same.
 */
#include "recording-library/display_texts.h"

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
  // One per thread, because ICU date formats are not safe to share between threads while
  // formatting.
  thread_local Cached cached;
  const char* tz = std::getenv("TZ");
  std::string key = userLocaleName() + "|" + (tz ? tz : "");
  if (!cached.format || cached.key != key) {
    icu::Locale locale = icu::Locale::createCanonical(userLocaleName().c_str());
    cached.format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    if (!cached.format) return formatTimestamp(instant);
    // The formatter takes ownership of the zone, which is detected anew here instead of using
    // ICU's cached default.
    cached.format->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
    cached.key = key;
  }
  icu::UnicodeString out;
  // ICU expects milliseconds since the epoch as a double; a count of 1500 becomes 1.5.
  double millis = static_cast<double>(instant.time_since_epoch().count()) / 1000.0;
  cached.format->format(millis, out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

// The rules once, over the few values they read.
std::string titleOf(const std::optional<std::string>& customTitle, bool recoveryPending, const std::string* recordedAt) {
  if (customTitle && !customTitle->empty()) return *customTitle;
  if (recoveryPending && !recordedAt) return "等待恢复的录音";
  if (recordedAt) {
    if (auto instant = parseTimestamp(*recordedAt)) return formatUserDateTime(*instant);
  }
  return "正在接收录音";
}

// Order decides when several flags hold: a finalized, interrupted recording without a receipt
// reads "正在同步", and the interruption shows only once the receipt exists.
std::string statusOf(bool recoveryPending, bool hasManifest, bool released, bool finalized, bool hasReceipt,
                     bool interrupted) {
  if (recoveryPending && !hasManifest) return "原音频已保留 · 等待重建清单";
  if (!hasManifest) return "正在接收";
  if (released) return "已存 iCloud · 本机副本已释放";
  if (!finalized) return "录音中";
  if (!hasReceipt) return "正在同步";
  if (interrupted) return "已保存 · 曾中断";
  return "已保存";
}

}  // namespace

std::string displayTitle(const LocalPhoneRecording& record) {
  return titleOf(record.customTitle, record.indexRecoveryPending == true,
                 record.manifest ? &record.manifest->recordedAt : nullptr);
}

std::string displayTitle(const LocalRecordingSummary& summary) {
  // The summary's recordedAt member exists even without a manifest, so hasManifest decides whether
  // its address is passed.
  return titleOf(summary.customTitle, summary.indexRecoveryPending, summary.hasManifest ? &summary.recordedAt : nullptr);
}

std::string statusLine(const LocalPhoneRecording& record) {
  const auto& m = record.manifest;
  // Without a manifest the guarded flags become false, but statusOf returns before reading them.
  return statusOf(record.indexRecoveryPending == true, m.has_value(), record.localCopyReleased == true,
                  m && m->finalized, record.receipt.has_value(), m && m->interrupted);
}

std::string statusLine(const LocalRecordingSummary& s) {
  return statusOf(s.indexRecoveryPending, s.hasManifest, s.localCopyReleased, s.finalized, s.hasReceipt, s.interrupted);
}

}  // namespace sonvella
