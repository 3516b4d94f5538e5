#pragma once
// When a recording was made, in the computer's own time zone, as the list's day headers, its rows
// and the detail show it. A day recorder is read by day, so the list is grouped by local day.
#include <QDate>
#include <QDateTime>
#include <QString>

namespace sonvella::recording_dates {

// The start of a recording from its manifest's "recordedAt"; invalid when that cannot be read.
QDateTime localStart(const QString& recordedAt);
// "今天", "昨天", "12月12日 星期六"; another year than `today`'s adds it: "2025年12月12日 星期六".
QString dayTitle(QDate day, QDate today);
// "09:30".
QString timeText(const QDateTime& local);
// Under the detail's title: "2026年12月12日 星期六 09:30".
QString dateTimeText(const QDateTime& local);
// The file name an export suggests: the title when the user gave one, else "录音", and the local
// date ("晨会 2026-12-12.m4a"); characters a file name cannot hold become "-".
QString exportFileName(const QString& customTitle, const QDateTime& local);

}  // namespace sonvella::recording_dates
