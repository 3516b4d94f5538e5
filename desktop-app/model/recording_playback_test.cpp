// The player's behaviour through a test sound device that plays only what the test lets it play,
// over real libraries of tone segments: what is heard is compared sample by sample with the
// segment files, so the timeline's boundaries, padding and seeks are checked exactly.
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <map>

#include "desktop-app/model/recording_playback.h"
#include "platform/audio/audio_file.h"
#include "tests/support/memory_preferences.h"
#include "tests/support/tone_recording.h"

using namespace sonvella;
using testing::MemoryPreferences;
using testing::ToneRecording;
namespace fs = std::filesystem;

namespace {

constexpr int kRate = 24000;
const QString kLoadFailed = "暂时无法播放，请确认录音已完整同步";
const QString kNoDevice = "没有可用的音频输出设备";

// A test sound device. Frames written wait in its buffer until the test plays them; in `instant`
// mode they count as heard the moment they are written.
struct Device {
  bool available = true;
  bool instant = false;
  bool started = false;
  std::int64_t capacity = 0;
  std::deque<float> queue;
  std::vector<float> heard;

  void play(std::int64_t frames) {
    if (!started) return;
    for (; frames > 0 && !queue.empty(); --frames) {
      heard.push_back(queue.front());
      queue.pop_front();
    }
  }
};

class TestOutput final : public audio::AudioOutput {
 public:
  explicit TestOutput(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  bool open(const audio::AudioOutputFormat& format) override {
    if (!device_->available) return false;
    device_->capacity = format.bufferFrames;
    return true;
  }
  void start() override { device_->started = true; }
  void pause() override { device_->started = false; }
  void reset() override {
    device_->queue.clear();
    device_->started = false;
  }
  std::int64_t write(const float* samples, std::int64_t frames) override {
    frames = std::min(frames, freeFrames());
    device_->queue.insert(device_->queue.end(), samples, samples + frames);
    if (device_->instant) device_->play(frames);
    return frames;
  }
  std::int64_t freeFrames() const override { return device_->capacity - static_cast<std::int64_t>(device_->queue.size()); }
  std::int64_t queuedFrames() const override { return static_cast<std::int64_t>(device_->queue.size()); }
  void onFailure(std::function<void(const std::string&)>) override {}

 private:
  std::shared_ptr<Device> device_;
};

struct Player {
  MemoryPreferences preferences;
  std::shared_ptr<Device> device = std::make_shared<Device>();
  // Loads are proven when the test runs them.
  std::shared_ptr<SteppedExecutor> steps = std::make_shared<SteppedExecutor>();
  RecordingPlayback playback{preferences, std::make_unique<TestOutput>(device), steps};

  bool load(const ToneRecording& r, std::optional<double> start = std::nullopt) {
    return finished(playback.load(r.record, r.recordingFolder, start));
  }
  bool finished(const QFuture<void>& future) {
    steps->runUntilIdle();
    return future.isFinished();
  }
  // Lets the device hear frames until `frames` more were heard (instant mode).
  bool hear(std::int64_t frames) {
    const size_t target = device->heard.size() + static_cast<size_t>(frames);
    return QTest::qWaitFor([&] { return device->heard.size() >= target; }, 20000);
  }
  QString key(const ToneRecording& r) const { return "playback." + QString::fromStdString(r.record.id); }
};

// What the timeline holds at each frame, built from the segment files independently of the player:
// each file up to its declared length, silence where it falls short.
std::vector<float> expectedTimeline(const ToneRecording& r) {
  std::vector<float> timeline;
  double cursor = 0;
  for (const auto& segment : r.record.manifest->segments) {
    audio::AudioFileReader reader(r.recordingFolder / segment.filename);
    std::vector<float> samples(static_cast<size_t>(reader.lengthInFrames()));
    float* plane = samples.data();
    samples.resize(static_cast<size_t>(reader.read({&plane, 1}, reader.lengthInFrames())));
    const auto begin = static_cast<std::int64_t>(timeline.size());
    cursor += segment.durationSeconds;
    const std::int64_t end = std::llround(cursor * kRate);
    for (std::int64_t i = 0; i < end - begin; ++i)
      timeline.push_back(i < static_cast<std::int64_t>(samples.size()) ? samples[size_t(i)] : 0.0f);
  }
  return timeline;
}

// The first frame where `heard` differs from the timeline from `from` on, or -1. A decoder restarted
// for a seek rounds a little differently; a shift by one frame changes a tone by far more.
std::int64_t firstDifference(const std::vector<float>& heard, size_t heardFrom, const std::vector<float>& timeline,
                             std::int64_t from, std::int64_t frames) {
  for (std::int64_t i = 0; i < frames; ++i)
    if (std::fabs(heard[heardFrom + size_t(i)] - timeline[size_t(from + i)]) > 2e-3f) return i;
  return -1;
}

}  // namespace

class RecordingPlaybackTest : public QObject {
  Q_OBJECT
 private slots:
  void formatsTimes_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0:00";
    QTest::newRow("truncated") << 61.99 << "1:01";
    QTest::newRow("last short") << 3599.0 << "59:59";
    QTest::newRow("first long") << 3600.0 << "1:00:00";
    QTest::newRow("ten hours") << 36061.5 << "10:01:01";
    QTest::newRow("negative") << -5.0 << "0:00";
    QTest::newRow("nan") << std::nan("") << "0:00";
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "0:00";
  }
  void formatsTimes() {
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(formatPlaybackTime(seconds), text);
  }

  // Where a load starts: the given time, else the remembered one unless it is within 0.5 s of the end.
  void startsWhereItShould_data() {
    QTest::addColumn<double>("remembered");  // NaN: nothing remembered
    QTest::addColumn<double>("start");       // NaN: none given
    QTest::addColumn<double>("expected");
    const double none = std::nan("");
    QTest::newRow("nothing remembered") << none << none << 0.0;
    QTest::newRow("10 s before the end resumes") << 80.0 << none << 80.0;
    QTest::newRow("0.3 s before the end starts over") << 89.7 << none << 0.0;
    QTest::newRow("given time wins") << 80.0 << 12.0 << 12.0;
    QTest::newRow("given time past the end") << none << 500.0 << 90.0;
  }
  void startsWhereItShould() {
    QFETCH(double, remembered);
    QFETCH(double, start);
    QFETCH(double, expected);
    ToneRecording r;
    Player p;
    if (!std::isnan(remembered)) p.preferences.doubles[p.key(r)] = remembered;
    QVERIFY(p.load(r, std::isnan(start) ? std::nullopt : std::optional<double>(start)));
    QCOMPARE(p.playback.recordingID(), QString::fromStdString(r.record.id));
    QCOMPARE(p.playback.duration(), 90.0);
    QCOMPARE(p.playback.position(), expected);
    QCOMPARE(p.playback.isPlaying(), false);
    QCOMPARE(p.playback.isLoading(), false);
    QCOMPARE(p.preferences.doubles[p.key(r)], expected);
  }

  // Loading what is loaded only seeks and keeps playing; a repaired recording is loaded afresh.
  void reloadingTheLoadedRecordingOnlySeeks() {
    ToneRecording r;
    Player p;
    p.device->instant = true;
    QVERIFY(p.load(r));
    p.playback.play();
    QVERIFY(p.hear(kRate / 2));
    QSignalSpy loading(&p.playback, &RecordingPlayback::isLoadingChanged);
    QVERIFY(p.load(r, 40.0));
    QCOMPARE(loading.count(), 0);
    QVERIFY(p.playback.isPlaying());
    QCOMPARE(p.playback.position(), 40.0);

    r.record.generation += 1;
    QVERIFY(p.load(r, 41.0));
    QCOMPARE(loading.count(), 2);
    QVERIFY(!p.playback.isPlaying());
    QCOMPARE(p.playback.position(), 41.0);
  }

  // Any fault in the stored audio ends the load with the one message and nothing to play.
  void refusesAudioThatDoesNotMatchItsManifest_data() {
    QTest::addColumn<int>("fault");
    QTest::newRow("segment damaged after listing") << 0;
    QTest::newRow("segment file missing") << 1;
    QTest::newRow("file more than 0.1 s short") << 2;
    QTest::newRow("a folder in place of the file") << 3;
    QTest::newRow("manifest invalid") << 4;
  }
  void refusesAudioThatDoesNotMatchItsManifest() {
    QFETCH(int, fault);
    ToneRecording r(fault == 2 ? std::vector<double>{30, 30.2, 30} : std::vector<double>{});
    const fs::path second = r.recordingFolder / r.record.manifest->segments[1].filename;
    if (fault == 0) {
      std::fstream file(second, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(4000);
      const char byte = static_cast<char>(file.get());
      file.seekp(4000);
      file.put(static_cast<char>(byte ^ 0xff));
    } else if (fault == 1) {
      fs::remove(second);
    } else if (fault == 3) {
      fs::remove(second);
      fs::create_directory(second);
    } else if (fault == 4) {
      r.record.manifest->segments[2].index = 7;
    }
    Player p;
    QSignalSpy errors(&p.playback, &RecordingPlayback::errorChanged);
    QVERIFY(p.load(r));
    QCOMPARE(p.playback.error(), kLoadFailed);
    QCOMPARE(p.playback.recordingID(), QString());
    QCOMPARE(p.playback.isLoading(), false);
    p.playback.play();
    QCOMPARE(p.playback.isPlaying(), false);
    QCOMPARE(p.device->started, false);

    // The next load clears the error.
    ToneRecording good;
    QVERIFY(p.load(good));
    QCOMPARE(p.playback.error(), QString());
    QCOMPARE(p.playback.recordingID(), QString::fromStdString(good.record.id));
  }

  // Only the newest load's result becomes visible; a stop discards a running load.
  void aNewerLoadOrAStopSupersedesARunningOne() {
    ToneRecording first({30, 30.5, 30});  // would fail
    ToneRecording second;
    Player p;
    QFuture<void> a = p.playback.load(first.record, first.recordingFolder);
    QVERIFY(p.playback.isLoading());
    QFuture<void> b = p.playback.load(second.record, second.recordingFolder, 3.0);
    QVERIFY(p.finished(a));
    QVERIFY(p.finished(b));
    QCOMPARE(p.playback.recordingID(), QString::fromStdString(second.record.id));
    QCOMPARE(p.playback.error(), QString());
    QCOMPARE(p.playback.position(), 3.0);

    QFuture<void> c = p.playback.load(first.record, first.recordingFolder);
    p.playback.stop();
    QVERIFY(p.finished(c));
    QCOMPARE(p.playback.recordingID(), QString());
    QCOMPARE(p.playback.error(), QString());
    QCOMPARE(p.playback.isLoading(), false);
    // The stop saved the unloaded recording's position.
    QCOMPARE(p.preferences.doubles[p.key(second)], 3.0);
  }

  void seekClampsAndIgnoresNonFiniteTimes() {
    ToneRecording r;
    Player p;
    QVERIFY(p.load(r));
    struct Case {
      double to, expected;
    } cases[] = {{7, 7}, {std::nan(""), 7}, {-3, 0}, {1000, 90}, {std::numeric_limits<double>::infinity(), 90}};
    for (const auto& c : cases) {
      p.playback.seek(c.to);
      QCOMPARE(p.playback.position(), c.expected);
    }
  }

  // What is heard is the timeline sample for sample: a segment cut at its declared length, a short
  // file padded with silence so the next segment starts where the manifest puts it, seeks exact.
  void playsTheJoinedTimelineExactly() {
    ToneRecording r({25, 30.08, 30});  // the first file holds 5 s more, the second 0.08 s less
    const std::vector<float> timeline = expectedTimeline(r);
    QCOMPARE(static_cast<std::int64_t>(timeline.size()), std::int64_t(85.08 * kRate + 0.5));
    Player p;
    p.device->instant = true;
    QVERIFY(p.load(r));
    struct Case {
      double from, seconds;
    } cases[] = {{23, 4}, {54.9, 0.5}, {31.5, 0.5}, {0, 0.5}};
    for (const auto& c : cases) {
      p.playback.seek(c.from);
      const size_t mark = p.device->heard.size();
      if (!p.playback.isPlaying()) p.playback.play();
      const auto frames = std::int64_t(c.seconds * kRate);
      QVERIFY(p.hear(frames));
      const std::int64_t diff = firstDifference(p.device->heard, mark, timeline, std::llround(c.from * kRate), frames);
      QVERIFY2(diff < 0, qPrintable(QString("from %1 s: differs %2 frames in").arg(c.from).arg(diff)));
    }
    // The cut-off audio would be the first segment's 800 Hz block; the second begins at 900 Hz.
    QVERIFY(std::fabs(testing::measuredFrequency(timeline, 23 * kRate, 25 * kRate - 240, kRate) - 700) < 8);
    QVERIFY(std::fabs(testing::measuredFrequency(timeline, 25 * kRate + 240, 27 * kRate, kRate) - 900) < 8);
  }

  // A file damaged in place after the load stops playback where the listener is, with the load's
  // message, instead of passing for the end of the recording.
  void aFileDamagedWhilePlayingStopsWithTheMessage() {
    ToneRecording r;
    Player p;
    p.device->instant = true;
    QVERIFY(p.load(r, 28.0));
    fs::resize_file(r.recordingFolder / r.record.manifest->segments[1].filename, 1000);
    p.playback.play();
    QVERIFY(QTest::qWaitFor([&] { return !p.playback.isPlaying(); }, 20000));
    QCOMPARE(p.playback.error(), kLoadFailed);
    QCOMPARE(p.playback.position(), 30.0);
    QCOMPARE(p.preferences.doubles[p.key(r)], 30.0);
  }

  // The position is what was heard: frames handed to the device minus those it still holds. A pause
  // keeps the held frames, and resuming continues with them.
  void positionCountsOnlyHeardFrames() {
    ToneRecording r;
    const std::vector<float> timeline = expectedTimeline(r);
    Player p;
    QVERIFY(!p.playback.underWay());
    QVERIFY(p.load(r, 10.0));
    p.playback.play();
    QVERIFY(p.playback.underWay());
    QVERIFY(QTest::qWaitFor([&] { return p.device->queue.size() == size_t(p.device->capacity); }, 20000));
    p.device->play(1000);
    p.playback.togglePlay();
    QCOMPARE(p.playback.isPlaying(), false);
    QCOMPARE(p.playback.position(), 10.0 + 1000.0 / kRate);
    QVERIFY(p.playback.underWay());  // paused midway: the tray offers to continue
    QCOMPARE(p.preferences.doubles[p.key(r)], 10.0 + 1000.0 / kRate);
    p.playback.togglePlay();
    p.device->instant = true;
    p.device->play(kRate);
    QVERIFY(p.hear(kRate / 2));
    QCOMPARE(firstDifference(p.device->heard, 0, timeline, 10 * kRate, std::int64_t(p.device->heard.size())), -1);
  }

  // Faster speeds: the recording's time runs `rate` times the device's, the tone keeps its pitch, a
  // change while playing goes on from where the listener is, the remembered position is recording
  // time, and back at 1x the sound is the timeline sample for sample again.
  void playsFasterAtTheSamePitch() {
    ToneRecording r;
    Player p;
    p.device->instant = true;
    QVERIFY(p.load(r, 10.0));
    QCOMPARE(p.playback.rates(), (QList<double>{1, 1.25, 1.5, 2}));
    QSignalSpy rates(&p.playback, &RecordingPlayback::rateChanged);
    for (double ignored : {0.5, 3.0, std::nan("")}) p.playback.setRate(ignored);
    p.playback.setRate(1.5);
    QCOMPARE(p.playback.rate(), 1.5);
    QCOMPARE(rates.count(), 1);
    QCOMPARE(p.playback.position(), 10.0);

    p.playback.play();
    QVERIFY(p.hear(kRate));
    // From 10 s on the first segment's tone is 500 Hz.
    QVERIFY(std::fabs(testing::measuredFrequency(p.device->heard, kRate / 10, kRate * 9 / 10, kRate) - 500) < 5);
    const auto heardAtChange = static_cast<double>(p.device->heard.size());
    p.playback.setRate(2);
    QVERIFY(p.playback.isPlaying());
    QCOMPARE(p.playback.position(), (10.0 * kRate + 1.5 * heardAtChange) / kRate);
    const double changedAt = p.playback.position();
    const size_t mark = p.device->heard.size();
    QVERIFY(p.hear(kRate / 2));
    p.playback.togglePlay();
    const auto heardSince = static_cast<double>(p.device->heard.size() - mark);
    QCOMPARE(p.playback.position(), changedAt + 2.0 * heardSince / kRate);
    QCOMPARE(p.preferences.doubles[p.key(r)], p.playback.position());

    // Another recording keeps the speed; 1x plays the timeline exactly.
    ToneRecording other;
    QVERIFY(p.load(other, 40.0));
    QCOMPARE(p.playback.rate(), 2.0);
    p.playback.setRate(1);
    const size_t exactFrom = p.device->heard.size();
    p.playback.play();
    QVERIFY(p.hear(kRate / 2));
    QCOMPARE(firstDifference(p.device->heard, exactFrom, expectedTimeline(other), 40 * kRate, kRate / 2), -1);

    // The end at 2x: the last second takes half a second and ends at the duration.
    p.playback.setRate(2);
    p.playback.seek(89);
    const size_t endFrom = p.device->heard.size();
    QVERIFY(QTest::qWaitFor([&] { return !p.playback.isPlaying(); }, 20000));
    QCOMPARE(p.playback.position(), 90.0);
    QCOMPARE(static_cast<std::int64_t>(p.device->heard.size() - endFrom), std::int64_t(kRate / 2));
  }

  // The position is written at most once per 5 s of playback, plus on pause; the end of the item
  // stops at the duration and remembers it; play at the end starts again from 0.
  void remembersPositionsSparinglyAndHandlesTheEnd() {
    ToneRecording r({12});
    Player p;
    QVERIFY(p.load(r));
    const int afterLoad = p.preferences.doubleWrites;
    p.playback.play();
    // Lets the device hear up to `seconds` of the recording, then waits for the tick that shows it.
    auto hearUntil = [&](double seconds) {
      const auto target = static_cast<size_t>(std::llround(seconds * kRate));
      return QTest::qWaitFor([&] {
        p.device->play(static_cast<std::int64_t>(target - p.device->heard.size()));
        return p.device->heard.size() == target && p.playback.position() == seconds;
      }, 20000);
    };
    struct Step {
      double seconds;
      int writes;
    } steps[] = {{3, 0}, {5.5, 1}, {8, 1}, {10, 1}, {10.6, 2}};
    for (const auto& step : steps) {
      QVERIFY2(hearUntil(step.seconds), qPrintable(QString::number(step.seconds)));
      QCOMPARE(p.preferences.doubleWrites - afterLoad, step.writes);
    }
    QVERIFY(QTest::qWaitFor([&] {
      p.device->play(p.device->capacity);
      return !p.playback.isPlaying();
    }, 20000));
    QCOMPARE(p.playback.position(), 12.0);
    QVERIFY(!p.playback.underWay());  // heard to its end
    QCOMPARE(p.preferences.doubles[p.key(r)], 12.0);
    QCOMPARE(p.preferences.doubleWrites - afterLoad, 3);

    p.playback.play();
    QCOMPARE(p.playback.position(), 0.0);
    QVERIFY(p.playback.isPlaying());
  }

  // Without a sound device a recording still loads; play says why nothing is heard, and works once
  // a device is there.
  void playWithoutADeviceSaysSo() {
    ToneRecording r;
    Player p;
    p.device->available = false;
    QVERIFY(p.load(r));
    QCOMPARE(p.playback.recordingID(), QString::fromStdString(r.record.id));
    p.playback.play();
    QCOMPARE(p.playback.isPlaying(), false);
    QCOMPARE(p.playback.error(), kNoDevice);
    p.device->available = true;
    p.playback.play();
    QVERIFY(p.playback.isPlaying());
    QCOMPARE(p.playback.error(), QString());
  }

  // The same through the system's sound device, with no sound server to reach (see main).
  void theSystemOutputWithoutAServerSaysSo() {
    ToneRecording r;
    MemoryPreferences preferences;
    auto steps = std::make_shared<SteppedExecutor>();
    RecordingPlayback playback(preferences, steps);
    QFuture<void> loaded = playback.load(r.record, r.recordingFolder);
    steps->runUntilIdle();
    QVERIFY(loaded.isFinished());
    QCOMPARE(playback.recordingID(), QString::fromStdString(r.record.id));
    playback.play();
    QCOMPARE(playback.isPlaying(), false);
    QCOMPARE(playback.error(), kNoDevice);
  }
};

int main(int argc, char** argv) {
  // No sound server for this process: a server address that leads nowhere and no autospawn.
  const QByteArray config = QDir::temp().filePath("sonvella-no-pulse.conf").toLocal8Bit();
  std::ofstream(config.constData()) << "autospawn = no\n";
  ::setenv("PULSE_CLIENTCONFIG", config.constData(), 1);
  ::setenv("PULSE_SERVER", "unix:/nonexistent/sonvella/pulse/native", 1);
  QCoreApplication app(argc, argv);
  RecordingPlaybackTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "recording_playback_test.moc"
