#include "desktop-app/model/recording_dates.h"

#include <QLocale>

namespace sonvella::recording_dates {

namespace {

const QLocale& chinese() {
  static const QLocale locale(QLocale::Chinese, QLocale::China);
  return locale;
}

}  // namespace

QDateTime localStart(const QString& recordedAt) {
  QDateTime start = QDateTime::fromString(recordedAt, Qt::ISODateWithMs);
  if (!start.isValid()) start = QDateTime::fromString(recordedAt, Qt::ISODate);
  return start.isValid() ? start.toLocalTime() : QDateTime();
}

QString dayTitle(QDate day, QDate today) {
  if (!day.isValid()) return {};
  if (day == today) return QStringLiteral("今天");
  if (day == today.addDays(-1)) return QStringLiteral("昨天");
  const QString format = day.year() == today.year() ? QStringLiteral("M月d日 dddd") : QStringLiteral("yyyy年M月d日 dddd");
  return chinese().toString(day, format);
}

QString timeText(const QDateTime& local) {
  return local.isValid() ? chinese().toString(local.time(), QStringLiteral("HH:mm")) : QString();
}

QString dateTimeText(const QDateTime& local) {
  if (!local.isValid()) return {};
  return chinese().toString(local, QStringLiteral("yyyy年M月d日 dddd HH:mm"));
}

QString exportFileName(const QString& customTitle, const QDateTime& local) {
  QString base = customTitle.trimmed();
  if (base.isEmpty()) base = QStringLiteral("录音");
  for (QChar& c : base)
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.category() == QChar::Other_Control)
      c = QLatin1Char('-');
  if (base.startsWith(QLatin1Char('.'))) base.replace(0, 1, QLatin1Char('-'));
  base = base.left(80);
  if (local.isValid()) base += QLatin1Char(' ') + local.date().toString(QStringLiteral("yyyy-MM-dd"));
  return base + QStringLiteral(".m4a");
}

}  // namespace sonvella::recording_dates
