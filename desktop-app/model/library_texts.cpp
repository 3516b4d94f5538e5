#include "desktop-app/model/library_texts.h"

#include <QRegularExpression>
#include <QStringList>

#include "agent-bridge/bridge_error.h"
#include "cloud-archive/user_texts.h"
#include "platform/cloud/cloud_database.h"
#include "recording-library/recording_summary.h"

namespace sonvella::library_texts {

QString errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const cloud::CloudError& cloudError) {
    // A build without the iCloud settings: its own text, which says what a desktop user can do.
    if (cloudError.kind() == cloud::CloudErrorKind::notConfigured) return QString::fromUtf8(kNotConfigured);
  } catch (const BridgeError& bridgeError) {
    // The bridge's own texts are the user's sentences ("参数不正确：…").
    return QString::fromUtf8(bridgeError.what());
  } catch (...) {
    // Every other error, other cloud errors too, is worded by the shared table below.
  }
  return QString::fromStdString(userMessage(error).text);
}

QString forCloud(const QString& text, bool iCloud) {
  if (iCloud || !text.contains(QStringLiteral("iCloud"))) return text;
  // The spaces that set the Latin name apart from Chinese go with it, except before "·".
  static const QRegularExpression name(QStringLiteral(" ?iCloud(?: (?!·))?"));
  return QString(text).replace(name, QStringLiteral("云端"));
}

QString arrivedTitle(qsizetype count) { return QStringLiteral("收到 %1 段新录音").arg(count); }

QString arrivedBody(const QStringList& titles) {
  // A few names are read at a glance; the list has the rest.
  constexpr qsizetype kNamed = 3;
  QStringList named;
  for (const QString& title : titles)
    if (!title.isEmpty() && named.size() < kNamed) named << title;
  QString body = named.join(QStringLiteral("、"));
  if (titles.size() > named.size() && !named.isEmpty()) body += QStringLiteral(" 等 %1 段").arg(titles.size());
  return body;
}

QString shortStatus(const QString& status) {
  // The tray's first line is a menu item: one short clause, the rest stays in the window.
  constexpr int kLongest = 20;
  QString first = status.section(QStringLiteral("，"), 0, 0).section(QStringLiteral("。"), 0, 0);
  // Nineteen characters and the ellipsis make exactly twenty.
  if (first.size() > kLongest) first = first.left(kLongest - 1) + QStringLiteral("…");
  return first;
}

QString receivingText(const LocalRecordingSummary& recording) {
  if (!recording.hasManifest) return QStringLiteral("正在等待录音的清单");
  QStringList missing;
  // Positions count from 0, the numbers people read from 1.
  for (std::int64_t position : recording.missingSegments) missing << QString::number(position + 1);
  const int total = static_cast<int>(recording.segmentCount);
  const int received = total - static_cast<int>(missing.size());
  if (!recording.finalized && missing.isEmpty())
    return QStringLiteral("仍在录音，已收到 %1 段").arg(received);
  if (missing.isEmpty()) return {};
  constexpr int kNamed = 6;
  const QString named = QStringList(missing.mid(0, kNamed)).join(QStringLiteral("、"));
  QString text = QStringLiteral("已收到 %1/%2 段，还差第 %3 段").arg(received).arg(total).arg(named);
  // The total includes the six already named: with eight missing, it names six and says 8.
  if (missing.size() > kNamed) text += QStringLiteral("等 %1 段").arg(missing.size());
  if (!recording.finalized) text = QStringLiteral("仍在录音，") + text;
  return text;
}

}  // namespace sonvella::library_texts
