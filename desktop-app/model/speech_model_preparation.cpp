#include "desktop-app/model/speech_model_preparation.h"

#include <QProcess>

#include <memory>

#include "desktop-app/model/library_texts.h"
#include "offline-transcription/speech_model.h"

namespace fs = std::filesystem;

namespace sonvella {
namespace {

QString fromPath(const fs::path& path) { return QString::fromStdString(path.string()); }

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Runs the model check on `executor` and hands its outcome to `done` on `owner`'s thread: whether
// the model is ready, or the error that kept the check from telling.
template <class Done>
void checkReady(QObject* owner, WorkExecutor& executor, const fs::path& stateRoot, Done done) {
  auto ready = std::make_shared<bool>(false);
  executor.run(
      owner, {}, [stateRoot, ready](std::stop_token) { *ready = LocalSpeechModel(stateRoot).status().ready; },
      [ready, done = std::move(done)](std::exception_ptr error) { done(*ready, error); });
}

}  // namespace

SpeechModelPreparation::SpeechModelPreparation(WorkExecutor& executor, QObject* parent)
    : QObject(parent), executor_(executor), modelStatus_(text(library_texts::kModelFirstStatus)) {}

QString SpeechModelPreparation::downloadText() {
  return text(library_texts::kModelDownload).arg(downloadSizeText(speechModelDownloadBytes()));
}

QString SpeechModelPreparation::downloadSizeText(qint64 bytes) {
  if (bytes < 999'500'000) return QStringLiteral("%1 MB").arg(qRound64(bytes / 1e6));
  return QStringLiteral("%1 GB").arg(bytes / 1e9, 0, 'f', 1);
}

void SpeechModelPreparation::open(const std::optional<fs::path>& stateRoot) {
  ++opening_;
  if (preparing_) return;
  setModelStatus(text(library_texts::kModelFirstStatus));
  if (stateRoot) readStatus(*stateRoot);
}

void SpeechModelPreparation::readStatus(const fs::path& stateRoot) {
  const int opening = opening_;
  checkReady(this, executor_, stateRoot, [this, opening](bool ready, std::exception_ptr error) {
    // A preparation started meanwhile owns the status line until it ends.
    if (opening != opening_ || preparing_) return;
    if (error) return setModelStatus(library_texts::errorText(error));
    setModelStatus(ready ? text(library_texts::kModelReady) : downloadText());
  });
}

void SpeechModelPreparation::prepare(const fs::path& tool, const fs::path& stateRoot,
                                     const std::optional<fs::path>& assets) {
  if (preparing_) return;
  setPreparing(true);
  setModelStatus(text(library_texts::kModelPreparing));

  // A process that cannot start, or ends otherwise than with 0, failed; one that ended with 0
  // succeeded only if the model it installed proves complete.
  auto* process = new QProcess(this);
  process->setProgram(fromPath(tool));
  process->setArguments({QStringLiteral("prepare-model"), QStringLiteral("--state"), fromPath(stateRoot),
                         QStringLiteral("--assets"), assets ? fromPath(*assets) : QString()});
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    process->deleteLater();
    finish(false);
  });
  connect(process, &QProcess::finished, this, [this, process, stateRoot](int exitCode, QProcess::ExitStatus status) {
    process->deleteLater();
    if (status != QProcess::NormalExit || exitCode != 0) return finish(false);
    // A model that cannot even be checked is not a prepared one.
    checkReady(this, executor_, stateRoot, [this](bool ready, std::exception_ptr error) { finish(ready && !error); });
  });
  process->start();
}

void SpeechModelPreparation::finish(bool ready) {
  setPreparing(false);
  setModelStatus(text(ready ? library_texts::kModelReady : library_texts::kModelPreparationFailed));
  if (ready) emit prepared();
}

void SpeechModelPreparation::setModelStatus(const QString& value) {
  if (value == modelStatus_) return;
  modelStatus_ = value;
  emit modelStatusChanged();
}

void SpeechModelPreparation::setPreparing(bool on) {
  if (on == preparing_) return;
  preparing_ = on;
  emit preparingChanged();
}

}  // namespace sonvella
