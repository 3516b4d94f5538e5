#pragma once
// The recordings list of the library window: one row per library entry, newest first, with the
// texts a row and the detail show. A refresh is applied as the inserts, removals, moves and
// changes it amounts to, so views keep their delegates and selection.
#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <vector>

#include "recording-library/recording_summary.h"

namespace sonvella {

// One row per library entry, newest first. Refreshes are applied as the inserts, removals, moves
// and changes they amount to, so views keep their delegates.
class LibraryRecordingsModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    DisplayTitleRole,
    StatusLineRole,
    TotalDurationRole,
    IsCompleteLocallyRole,
    LocalCopyReleasedRole,
    GenerationRole,
    RecordedAtRole,       // ISO 8601 text, empty without a manifest
    TimeZoneRole,         // the manifest's zone identifier
    FinalizedRole,
    InterruptedRole,
    SegmentCountRole,     // segments the manifest lists
    ReceivedCountRole,    // segments stored on this computer
    CustomTitleRole,
    HasManifestRole,
    DayTitleRole,         // the local day's header: "今天", "昨天", "12月12日 星期六"
    LocalTimeRole,        // "09:30", local time
    RecordedTextRole,     // "2026年12月12日 星期六 09:30"
    ReceivingTextRole,    // what is still missing; empty once complete
    ExportNameRole,       // the file name an export suggests
    TranscriptRole,       // "ready", "waiting", or empty where transcripts made ahead do not apply
    TranscriptTextRole,   // the same as the detail says it
    ReceiveProblemRole,   // why the last sync could not receive it ("云端缺少第 2 段"); empty otherwise
    RowTitleRole,         // the title under the day's header: "未命名录音" where the title is only the date and time
  };

  // Immutable once built; shared between the main thread and refresh workers. Whoever needs the
  // whole entry (the player, an export) loads it from the store by id.
  struct Row {
    QString id;
    std::shared_ptr<const LocalRecordingSummary> summary;
    QString displayTitle;
    QString statusLine;
    QDateTime recordedAt;  // local; invalid without a manifest
  };
  using Rows = std::vector<Row>;

  // One step of turning the current rows into a new list, in order.
  struct Change {
    enum Kind { insert, remove, move, update } kind;
    int first = 0;  // insert: position; remove, update: first row; move: the row moved
    int last = 0;   // remove, update: last row; insert: count - 1
    int to = 0;     // move: destination position (before the move)
    std::vector<Row> rows;  // insert: the new rows; update: the replacement rows
  };

  explicit LibraryRecordingsModel(QObject* parent = nullptr);

  // The row of one library entry: its display texts and local start. Runs off the main thread.
  static Row makeRow(std::shared_ptr<const LocalRecordingSummary> summary);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const Rows& rows() const { return rows_; }
  // The row of an id exactly as the entry holds it, or -1.
  Q_INVOKABLE int indexOf(const QString& id) const;
  // Every role of a row by name, for the detail view; empty for an unknown id.
  Q_INVOKABLE QVariantMap get(const QString& id) const;

  // The steps that turn `current` into `next` (both without duplicate ids). Runs off the main thread.
  static std::vector<Change> diff(const Rows& current, const Rows& next);
  // Applies steps made by diff() against the current rows.
  void apply(std::vector<Change> changes);
  // Which recordings' transcripts are ready; `shown` false leaves every row unmarked.
  void setTranscripts(bool shown, QSet<QString> ready);
  // Why the last sync could not receive some recordings, by lower-case id. An arriving row says
  // that instead of its status line, so it does not promise a sync that cannot finish.
  void setReceiveProblems(QHash<QString, QString> problems);
  // The row status of a released recording, which names the cloud its audio stays in.
  void setReleasedStatus(const QString& text);

 signals:
  void countChanged();

 private:
  Rows rows_;
  bool transcriptsShown_ = false;
  QString releasedStatus_;
  QSet<QString> transcribed_;
  QHash<QString, QString> problems_;
};

}  // namespace sonvella
