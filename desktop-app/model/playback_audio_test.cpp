// Playback heard through a real sound server: the test starts its own PulseAudio with a null sink,
// the player plays tone segments into it through Qt Multimedia, and `parec` records the sink's
// monitor. What was heard is read back from the recording's content, never from clock time (the
// audio path's own latency is larger than the precision asked of seeks).
#include <QtTest>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "desktop-app/model/recording_playback.h"
#include "tests/support/memory_preferences.h"
#include "tests/support/pulse_server.h"
#include "tests/support/tone_recording.h"

using namespace sonvella;
using testing::MemoryPreferences;
using testing::PulseServer;
using testing::ToneRecording;

namespace {

constexpr int kRate = 24000;
constexpr std::int64_t kWindow = 240;  // 10 ms

// Strength of one frequency in samples[from, from + kWindow) (Goertzel).
double strength(const std::vector<float>& samples, std::int64_t from, double frequency) {
  const double w = 2 * M_PI * frequency / kRate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::int64_t i = 0; i < kWindow; ++i) {
    double s = samples[size_t(from + i)] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Stretches of one tone, or of silence (frequency 0), found with 10 ms windows moved by 1 ms; a
// stretch starts at the centre of its first window.
struct Stretch {
  double frequency;
  std::int64_t start, end;  // frames of the recording
};

std::vector<Stretch> stretches(const std::vector<float>& samples, const std::vector<double>& candidates) {
  std::vector<Stretch> found;
  for (std::int64_t from = 0; from + kWindow <= static_cast<std::int64_t>(samples.size()); from += kRate / 1000) {
    double energy = 0;
    for (std::int64_t i = 0; i < kWindow; ++i) energy += double(samples[size_t(from + i)]) * samples[size_t(from + i)];
    double label = 0;
    if (std::sqrt(energy / kWindow) > 0.05) {
      double best = -1;
      for (double f : candidates)
        if (double p = strength(samples, from, f); p > best) best = p, label = f;
    }
    const std::int64_t centre = from + kWindow / 2;
    if (found.empty() || found.back().frequency != label) found.push_back({label, centre, centre});
    found.back().end = centre;
  }
  // Windows that straddle a change may pick a neighbouring candidate: drop stretches under 5 ms.
  std::vector<Stretch> merged;
  for (const auto& s : found) {
    if (s.end - s.start < kRate / 200) continue;
    if (!merged.empty() && merged.back().frequency == s.frequency) merged.back().end = s.end;
    else merged.push_back(s);
  }
  return merged;
}

QString describe(const std::vector<Stretch>& found) {
  QStringList parts;
  for (const auto& s : found)
    parts << QString("%1 Hz %2-%3 s").arg(s.frequency).arg(double(s.start) / kRate, 0, 'f', 3).arg(double(s.end) / kRate, 0, 'f', 3);
  return parts.join(", ");
}

}  // namespace

class PlaybackAudioTest : public QObject {
  Q_OBJECT
  testing::TemporaryFolder folder_{"playback-audio"};
  std::unique_ptr<PulseServer> server_;

  // Records while `play` runs, and a little after, so the tail of the playback is in the file.
  std::vector<float> record(const std::function<bool()>& play) {
    PulseServer::Recording recording(*server_, folder_.path() / "monitor.raw");
    if (!QTest::qWaitFor([&] { return recording.frames() > kRate / 10; }, 10000)) return {};
    if (!play()) return {};
    const std::int64_t until = recording.frames() + kRate / 2;
    QTest::qWaitFor([&] { return recording.frames() >= until; }, 10000);
    return recording.stop();
  }

 private slots:
  void initTestCase() {
    server_ = std::make_unique<PulseServer>(folder_.path() / "pulse");
    if (!server_->failure().empty()) {
      if (qEnvironmentVariable("CI") == "true") QFAIL(server_->failure().c_str());
      QSKIP(server_->failure().c_str());
    }
    // Before Qt first talks to a sound server.
    ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", server_->clientConfig().c_str(), 1);
  }

  // Across a segment boundary the first segment's tone stops at its declared length and the next
  // segment's tone follows; after the recording's end nothing more is heard.
  void tonesFollowTheTimelineAcrossABoundaryAndStopAtTheEnd() {
    ToneRecording r({25, 2});  // the first file holds 5 s more (800 Hz), the second 28 s more (1000 Hz)
    MemoryPreferences preferences;
    RecordingPlayback playback(preferences);
    QVERIFY(QTest::qWaitFor([&, f = playback.load(r.record, r.recordingFolder, 23.0)] { return f.isFinished(); }, 20000));
    const std::vector<float> heard = record([&] {
      playback.play();
      return playback.isPlaying() && QTest::qWaitFor([&] { return !playback.isPlaying(); }, 20000);
    });
    QCOMPARE(playback.error(), QString());
    QCOMPARE(playback.position(), 27.0);
    QVERIFY(!heard.empty());

    std::vector<Stretch> found = stretches(heard, {700, 800, 900, 1000});
    if (!found.empty() && found.front().frequency == 0) found.erase(found.begin());
    QVERIFY2(found.size() == 3, qPrintable(describe(found)));
    QCOMPARE(found[0].frequency, 700.0);
    QCOMPARE(found[1].frequency, 900.0);
    QCOMPARE(found[2].frequency, 0.0);
    // Each tone lasts its declared two seconds, within 20 ms.
    QVERIFY2(std::abs(found[1].start - found[0].start - 2 * kRate) < kRate / 50, qPrintable(describe(found)));
    QVERIFY2(std::abs(found[2].start - found[1].start - 2 * kRate) < kRate / 50, qPrintable(describe(found)));
  }

  // A seek lands within 20 ms of its target: 0.1 s before the second segment's 1200 -> 1300 Hz
  // change, so the 1200 Hz heard after the seek lasts 0.1 s when the seek is exact.
  void aSeekLandsWhereItWasAsked() {
    ToneRecording r;
    MemoryPreferences preferences;
    RecordingPlayback playback(preferences);
    QVERIFY(QTest::qWaitFor([&, f = playback.load(r.record, r.recordingFolder, 12.0)] { return f.isFinished(); }, 20000));
    const std::vector<float> heard = record([&] {
      playback.play();
      if (!QTest::qWaitFor([&] { return playback.position() >= 12.5; }, 20000)) return false;
      playback.seek(49.9);
      if (!QTest::qWaitFor([&] { return playback.position() >= 50.4; }, 20000)) return false;
      playback.togglePlay();
      return true;
    });
    QCOMPARE(playback.error(), QString());
    QVERIFY(!heard.empty());

    std::vector<Stretch> found = stretches(heard, {500, 1200, 1300});
    auto at = [&](double frequency, size_t from) {
      for (size_t i = from; i < found.size(); ++i)
        if (found[i].frequency == frequency) return i;
      return found.size();
    };
    const size_t before = at(500, 0), target = at(1200, before), after = at(1300, target);
    QVERIFY2(after < found.size(), qPrintable(describe(found)));
    // After a gap of silence the new audio begins at its first loud sample; a window's centre
    // would place it up to half a window early.
    std::int64_t begin = found[target].start;
    if (found[target - 1].frequency == 0) {
      begin = found[target - 1].start;
      while (begin < found[target].end && std::fabs(heard[size_t(begin)]) < 0.05f) ++begin;
    }
    const double landed = 50.0 - double(found[after].start - begin) / kRate;
    qInfo("seek landed at %.4f s", landed);
    QVERIFY2(std::fabs(landed - 49.9) <= 0.02, qPrintable(QString("landed at %1 s: %2").arg(landed).arg(describe(found))));
  }

  // When the system's default device moves to another sink (headphones plugged in), the recording
  // goes on there: the second sink hears its 500 Hz tone after the switch. The sound server moves
  // streams that follow the default; the player's stream must stay one of those.
  void followsTheDefaultDeviceToAnotherSink() {
    QVERIFY(server_->addSink("headphones"));
    ToneRecording r;
    MemoryPreferences preferences;
    RecordingPlayback playback(preferences);
    QVERIFY(QTest::qWaitFor([&, f = playback.load(r.record, r.recordingFolder, 12.0)] { return f.isFinished(); }, 20000));
    PulseServer::Recording recording(*server_, folder_.path() / "headphones.raw", "headphones");
    QVERIFY(QTest::qWaitFor([&] { return recording.frames() > kRate / 10; }, 10000));
    playback.play();
    QVERIFY(QTest::qWaitFor([&] { return playback.position() >= 12.5; }, 20000));
    const std::int64_t beforeSwitch = recording.frames();
    QVERIFY(server_->setDefaultSink("headphones"));
    QVERIFY(QTest::qWaitFor([&] { return playback.position() >= 13.5; }, 20000));
    QVERIFY(playback.isPlaying());
    playback.togglePlay();
    const std::vector<float> heard = recording.stop();
    QVERIFY(server_->setDefaultSink("sonvella"));
    QCOMPARE(playback.error(), QString());

    std::vector<float> after(heard.begin() + std::min<std::int64_t>(beforeSwitch, std::int64_t(heard.size())), heard.end());
    const std::vector<Stretch> found = stretches(after, {500});
    std::int64_t tone = 0;
    for (const auto& s : found)
      if (s.frequency == 500) tone += s.end - s.start;
    QVERIFY2(tone >= kRate / 2, qPrintable(describe(found)));
  }
};

QTEST_GUILESS_MAIN(PlaybackAudioTest)
#include "playback_audio_test.moc"
