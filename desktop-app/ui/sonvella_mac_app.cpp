#include "desktop-app/ui/sonvella_mac_app.h"

#include <QApplication>
#include <QEvent>
#include <QClipboard>
#include <QDesktopServices>
#include <QQmlContext>
#include <QQmlEngine>
#include <QScreen>
#include <QTextStream>
#include <QThread>
#include <QUrl>

#include <algorithm>

#include "desktop-app/model/library_texts.h"
#include "desktop-app/model/recording_playback.h"
#include "desktop-app/ui/model_types.h"
#include "desktop-app/ui/views.h"
#include "desktop-app/ui/window_placement.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/file_manager.h"
#include "platform/desktop/single_instance.h"

namespace sonvella {

namespace {

class SystemClipboard final : public TextClipboard {
 public:
  void setText(const QString& text) override { QGuiApplication::clipboard()->setText(text); }
};

class FileManagerBrowser final : public FolderBrowser {
 public:
  void openFolder(const std::filesystem::path& folder) override {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
  }
};

}  // namespace

SonvellaMacApp::SonvellaMacApp(SonvellaMacOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  DesktopShell::installQtTranslations();
  preferences_ = options_.settingsFile ? std::make_unique<SettingsPreferences>(*options_.settingsFile)
                                       : std::make_unique<SettingsPreferences>();
  LibraryViewModelOptions modelOptions;
  modelOptions.root = options_.libraryRoot;
  modelOptions.preferences = preferences_.get();
  modelOptions.cloud = options_.cloud ? LibraryCloud::location(*options_.cloud) : LibraryCloud::iCloud();
  // The player proves audio on threads of its own, so a long load never holds up a refresh.
  modelOptions.player = [executor = makeThreadPoolExecutor(QThread::idealThreadCount())](Preferences& preferences) {
    return makeRecordingPlayer(preferences, executor);
  };
  // Transcribes ahead with the same tool the setup sheet prepares the model with.
  modelOptions.agentExecutable = AppInstallation::current().agentExecutable;
  model_ = std::make_unique<LibraryViewModel>(std::move(modelOptions));

  clipboard_ = std::make_unique<SystemClipboard>();
  browser_ = std::make_unique<FileManagerBrowser>();

  DesktopShell::Hooks hooks;
  hooks.showMessage = [this](const QString& text) { model_->setMessage(text); };
  hooks.recordFolder = [this](const QString& id) { return recordFolder(id); };
  hooks.createSetupModel = [this](const QStringList& ids) { return setupModel(ids); };
  hooks.signIn = [this] { model_->receiving()->beginSignIn(); };
  hooks.exportTo = [this](const QString& id, const QString& file) { model_->actions()->exportRecording(id, file); };
  shell_ = std::make_unique<DesktopShell>(desktop::LoginItem::forCurrentUser(), std::move(hooks));
  LibraryReceiving* receiving = model_->receiving();
  shell_->setSignInAvailable(receiving->signInNeeded() && receiving->signInAvailable());
  connect(receiving, &LibraryReceiving::signInChanged, this, [this, receiving] {
    shell_->setSignInAvailable(receiving->signInNeeded() && receiving->signInAvailable());
    // The sign-in page opens in the browser once the cloud has named it.
    if (!receiving->signInURL().isEmpty() && receiving->signingIn()) QDesktopServices::openUrl(QUrl(receiving->signInURL()));
  });

  if (options_.tray) {
    tray_ = std::make_unique<TrayItem>(TrayItem::Actions{[this] { showWindow(); }, [this] { syncFromTray(); },
                                                         [] { QCoreApplication::quit(); },
                                                         [this] {
                                                           if (auto* player = qobject_cast<RecordingPlayback*>(model_->playback()))
                                                             player->togglePlay();
                                                         }});
    tray_->setStatus(library_texts::shortStatus(receiving->cloudStatus()));
    connect(receiving, &LibraryReceiving::cloudStatusChanged, this,
            [this, receiving] { tray_->setStatus(library_texts::shortStatus(receiving->cloudStatus())); });
    if (auto* player = qobject_cast<RecordingPlayback*>(model_->playback())) {
      auto update = [this, player] { tray_->setPlayback(player->underWay(), player->isPlaying()); };
      connect(player, &RecordingPlayback::isPlayingChanged, this, update);
      connect(player, &RecordingPlayback::recordingIDChanged, this, update);
    }
  }

  const QString desktopEntry = QString::fromLatin1(desktop::kDesktopFileName).chopped(8);
  notifications_ = std::make_unique<desktop::DesktopNotifications>(QStringLiteral("今天的声音"), QStringLiteral("sonvella"),
                                                                    desktopEntry);
  // Recordings that came while the user looks elsewhere, once per sync, and what could not come.
  connect(receiving, &LibraryReceiving::recordingsArrived, this, [this](const QStringList& titles) {
    if (windowActive()) return;
    notify(QStringLiteral("received"), library_texts::arrivedTitle(titles.size()), library_texts::arrivedBody(titles));
  });
  connect(receiving, &LibraryReceiving::receiveFailuresChanged, this, [this, receiving] {
    const QStringList failures = receiving->receiveFailures();
    if (failures.isEmpty() || windowActive()) return;
    notify(QStringLiteral("failed"), QString::fromUtf8(library_texts::kReceiveFailures).arg(failures.size()),
           failures.join(QLatin1Char('\n')));
  });
  followPlayer();

  // Every activation reloads and receives; a sync already running is joined by the model.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) return;
    model_->refresh();
    model_->receiving()->startSync();
  });
}

// The members go in reverse order: the loop, then the engine with the window (whose bindings
// reach the models), then the tray and the shell, and the models last.
SonvellaMacApp::~SonvellaMacApp() = default;

bool SonvellaMacApp::start() {
  registerViewTypes();
  registerModelTypes();
  engine_.rootContext()->setContextProperty(QStringLiteral("platformReduceMotion"),
                                            DesktopShell::platformReduceMotion());
  engine_.setInitialProperties({{QStringLiteral("library"), QVariant::fromValue<QObject*>(model_.get())},
                                {QStringLiteral("shell"), QVariant::fromValue<QObject*>(shell_.get())}});
  engine_.load(libraryWindowURL());
  if (engine_.rootObjects().isEmpty()) return false;
  window_ = qobject_cast<QQuickWindow*>(engine_.rootObjects().constFirst());
  if (!window_) return false;
  window_->setIcon(QIcon::fromTheme(QStringLiteral("sonvella"), QIcon(QStringLiteral(":/art/sonvella.svg"))));
  fitWindow();

  periodicSync_ = std::make_unique<PeriodicSync>(window_, [this] { model_->receiving()->startSync(); });
  if (qEnvironmentVariableIsSet("SONVELLA_REPORT_FRAMES")) reportFrames();
  connect(window_, &QWindow::visibleChanged, this, &SonvellaMacApp::windowVisibilityChanged);
  // Closing hides the window before it goes: remember where it was, and again when the app ends.
  window_->installEventFilter(this);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &SonvellaMacApp::rememberGeometry);

  // Without a tray nothing could bring a closed window back: closing it ends the app.
  const bool trayShown = tray_ && tray_->show();
  qApp->setQuitOnLastWindowClosed(!trayShown);

  // Started at login: the tray holds the app until the user opens the window.
  if (!options_.minimized || !trayShown) showWindow();
  // The window's start: one more refresh (coalesced with the model's first) and a sync.
  model_->refresh();
  model_->receiving()->startSync();
  started_ = true;
  return true;
}

// For the start-up benchmark: one line on standard output at the first painted frame, and one at
// the first frame painted after the library's list was loaded.
void SonvellaMacApp::reportFrames() {
  auto firstFrame = std::make_shared<QMetaObject::Connection>();
  *firstFrame = connect(window_, &QQuickWindow::frameSwapped, this, [firstFrame] {
    QTextStream(stdout) << "first-frame" << Qt::endl;
    disconnect(*firstFrame);
  });
  auto listFrame = std::make_shared<QMetaObject::Connection>();
  *listFrame = connect(window_, &QQuickWindow::frameSwapped, this, [this, listFrame] {
    if (model_->loading()) return;
    QTextStream(stdout) << "list-frame " << model_->recordings()->rowCount() << Qt::endl;
    disconnect(*listFrame);
  });
}

void SonvellaMacApp::windowVisibilityChanged(bool visible) {
  if (visible || !started_) return;
  // A tray that went away since start leaves nothing to reopen the window from.
  if (!tray_ || !tray_->visible()) {
    QCoreApplication::quit();
    return;
  }
  // The first close says once that the app goes on receiving.
  const QString shown = QStringLiteral("trayHintShown");
  if (preferences_->boolValue(shown).value_or(false)) return;
  preferences_->setBool(shown, true);
  notify(QStringLiteral("running"), QStringLiteral("今天的声音仍在运行"),
         QStringLiteral("窗口已关闭，应用会继续在后台接收录音。点按托盘图标可以重新打开。"));
}

void SonvellaMacApp::notify(const QString& kind, const QString& title, const QString& body) {
  notifications_->notify(kind, title, body, [this, title, body] {
    if (tray_ && tray_->visible()) tray_->notify(title, body);
  });
}

bool SonvellaMacApp::windowActive() const { return window_ && window_->isVisible() && window_->isActive(); }

QString SonvellaMacApp::recordingTitle(const QString& id) const {
  LibraryRecordingsModel* list = model_->recordings();
  const int row = list->indexOf(id);
  return row < 0 ? QString() : list->data(list->index(row), LibraryRecordingsModel::DisplayTitleRole).toString();
}

void SonvellaMacApp::followPlayer() {
  auto* player = qobject_cast<RecordingPlayback*>(model_->playback());
  if (!player) return;
  desktop::MprisPlayer::Controls controls;
  controls.play = [player] { player->play(); };
  controls.pause = [player] {
    if (player->isPlaying()) player->togglePlay();
  };
  controls.togglePlay = [player] { player->togglePlay(); };
  controls.seek = [player](double seconds) { player->seek(seconds); };
  controls.setRate = [player](double rate) { player->setRate(rate); };
  controls.raise = [this] { showWindow(); };
  mpris_ = std::make_unique<desktop::MprisPlayer>(QStringLiteral("sonvella"), QStringLiteral("今天的声音"),
                                                  QString::fromLatin1(desktop::kDesktopFileName).chopped(8), controls);
  const QList<double> rates = player->rates();
  auto track = [this, player] {
    const QString id = player->recordingID();
    std::optional<desktop::MprisPlayer::Track> loaded;
    if (!id.isEmpty()) loaded = desktop::MprisPlayer::Track{id, recordingTitle(id), player->duration()};
    mpris_->setTrack(loaded);
    mpris_->setPlaying(player->isPlaying());
    if (tray_) tray_->setNowPlaying(loaded ? loaded->title : QString(), player->isPlaying());
  };
  connect(player, &RecordingPlayback::recordingIDChanged, this, track);
  connect(player, &RecordingPlayback::durationChanged, this, track);
  connect(player, &RecordingPlayback::isPlayingChanged, this, track);
  // A renamed recording keeps its name in the desktop's controls.
  connect(model_->recordings(), &QAbstractItemModel::modelReset, this, track);
  connect(model_->recordings(), &QAbstractItemModel::dataChanged, this, track);
  connect(player, &RecordingPlayback::positionChanged, this, [this, player] { mpris_->setPosition(player->position(), false); });
  connect(player, &RecordingPlayback::seeked, this, [this, player] { mpris_->setPosition(player->position(), true); });
  connect(player, &RecordingPlayback::rateChanged, this,
          [this, player, rates] { mpris_->setRate(player->rate(), rates.first(), rates.last()); });
  mpris_->setRate(player->rate(), rates.first(), rates.last());
}

bool SonvellaMacApp::eventFilter(QObject* watched, QEvent* event) {
  // The type first: a window being destroyed still passes events here, no longer a QQuickWindow.
  if (event->type() == QEvent::Close && watched == window_) rememberGeometry();
  return QObject::eventFilter(watched, event);
}

void SonvellaMacApp::syncFromTray() {
  // With receiving off the window offers to switch it on.
  if (!model_->receiving()->cloudEnabled()) {
    showWindow();
    if (window_) QMetaObject::invokeMethod(window_, "offerReceiving");
    return;
  }
  model_->receiving()->startSync();
}

// The window's size and place on this screen as the user left them, its frame kept in the
// screen's free area; its minimum never exceeds that area.
namespace {
QString geometryKey(const QScreen& screen) {
  const QRect area = screen.geometry();
  return QStringLiteral("window/%1-%2x%3/").arg(screen.name()).arg(area.width()).arg(area.height());
}
}  // namespace

void SonvellaMacApp::fitWindow() {
  QScreen* screen = window_->screen();
  if (!screen) return;
  std::optional<QRect> remembered;
  const QString key = geometryKey(*screen);
  const auto x = preferences_->doubleValue(key + QStringLiteral("x")), y = preferences_->doubleValue(key + QStringLiteral("y"));
  const auto w = preferences_->doubleValue(key + QStringLiteral("width")), h = preferences_->doubleValue(key + QStringLiteral("height"));
  if (x && y && w && h && *w > 0 && *h > 0) remembered = QRect(int(*x), int(*y), int(*w), int(*h));
  fitOnScreen(*window_, nullptr, remembered);
}

void SonvellaMacApp::rememberGeometry() {
  if (!window_ || !window_->isVisible() || !window_->screen()) return;
  if (window_->visibility() != QWindow::Windowed) return;
  const QString key = geometryKey(*window_->screen());
  const QRect geometry = window_->geometry();
  preferences_->setDouble(key + QStringLiteral("x"), geometry.x());
  preferences_->setDouble(key + QStringLiteral("y"), geometry.y());
  preferences_->setDouble(key + QStringLiteral("width"), geometry.width());
  preferences_->setDouble(key + QStringLiteral("height"), geometry.height());
}

void SonvellaMacApp::showWindow() {
  if (!window_) return;
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void SonvellaMacApp::handleMessage(const QString& message) {
  const QString scheme = message.section(QLatin1Char(':'), 0, 0);
  if (scheme == QLatin1String("sonvella")) {
    model_->selection()->openLink(message);
  } else if (!scheme.isEmpty() && message != QLatin1String(desktop::SingleInstance::kShowMessage) &&
             (scheme.compare(model_->receiving()->signInCallbackScheme(), Qt::CaseInsensitive) == 0 ||
              message.startsWith(QLatin1String("http://127.0.0.1:")))) {
    model_->receiving()->completeSignIn(message);
  }
  showWindow();
}

QString SonvellaMacApp::recordFolder(const QString& id) {
  const LocalPhoneStore* store = model_->store();
  if (!store) return {};
  try {
    const auto folder = store->activeRecordDirectory(id.toStdString());
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec) ? QString::fromStdString(folder.string()) : QString();
  } catch (const std::exception&) {
    return {};
  }
}

AgentSetupModel* SonvellaMacApp::setupModel(const QStringList& ids) {
  // Made when the sheet first opens; again once a library that was not open at that time is.
  const LocalPhoneStore* store = model_->store();
  const std::optional<std::filesystem::path> root = store ? std::optional(store->root()) : std::nullopt;
  if (!setup_ || (!setupRoot_ && root)) {
    // The sheet's file work (handoff folders, grant and model checks) on threads of its own, so
    // that closing it never waits for the library's receiving.
    setup_ = std::make_unique<AgentSetupModel>(root, AppInstallation::current(), *clipboard_, *browser_,
                                               makeThreadPoolExecutor(2));
    setupRoot_ = root;
    LibraryTranscripts* transcripts = model_->transcripts();
    connect(setup_.get(), &AgentSetupModel::grantChanged, transcripts, &LibraryTranscripts::grantsChanged);
    connect(setup_->preparation(), &SpeechModelPreparation::prepared, transcripts, &LibraryTranscripts::start);
    QQmlEngine::setObjectOwnership(setup_.get(), QQmlEngine::CppOwnership);
  }
  setup_->open(ids);
  return setup_.get();
}

}  // namespace sonvella
