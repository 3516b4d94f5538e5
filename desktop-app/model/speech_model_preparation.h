#pragma once
// The setup sheet's part that prepares the local speech model: the one status line and whether a
// preparation runs. The model's state is read on the work executor; the preparation itself is
// SonvellaAgent's `prepare-model`, run as a child process with its output discarded, after which
// the installed model is verified on the executor. Lives on the main thread.
#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>

#include "desktop-app/model/work_executor.h"

namespace sonvella {

class SpeechModelPreparation : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool preparing READ preparing NOTIFY preparingChanged)
  Q_PROPERTY(QString modelStatus READ modelStatus NOTIFY modelStatusChanged)

 public:
  // `executor` must outlive this part; the owner waits for it before the part goes.
  explicit SpeechModelPreparation(WorkExecutor& executor, QObject* parent = nullptr);

  bool preparing() const { return preparing_; }
  QString modelStatus() const { return modelStatus_; }

  // The sheet opened: back to the first line and, with a state folder, read the model's state.
  // A preparation outlives the sheet (the tool keeps downloading): while one runs nothing changes.
  void open(const std::optional<std::filesystem::path>& stateRoot);
  // Runs `prepare-model` of `tool` for `stateRoot` (an empty assets argument without `assets`).
  void prepare(const std::filesystem::path& tool, const std::filesystem::path& stateRoot,
               const std::optional<std::filesystem::path>& assets);

  // "首次准备约需下载 …，之后可离线处理录音。" with the real download size of the model.
  static QString downloadText();
  // A download size for people: decimal units, whole megabytes below a gigabyte.
  static QString downloadSizeText(qint64 bytes);

 signals:
  void preparingChanged();
  void modelStatusChanged();
  // A preparation ended with the model installed and verified.
  void prepared();

 private:
  void readStatus(const std::filesystem::path& stateRoot);
  void finish(bool ready);
  void setModelStatus(const QString& text);
  void setPreparing(bool on);

  WorkExecutor& executor_;
  bool preparing_ = false;
  QString modelStatus_;
  // Rises with every opening; a status read for an earlier one is dropped.
  int opening_ = 0;
};

}  // namespace sonvella
