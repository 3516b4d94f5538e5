// The library view model over a large library: the first load and refreshes that find a few
// changes, with the longest time the main thread was kept from its event loop.
//   sonvella-library-model-bench --library DIR --first-load
//       loads once and exits (what hyperfine times against `SonvellaAgent list`)
//   sonvella-library-model-bench --library DIR [--runs N] [--changes K]
//       prints one JSON object: first load, then N refreshes that each retitle K recordings, then
//       what loading the listing memory those refreshes saved costs (median of N)
// The main thread's blocks are measured by a 1 ms timer: the longest gap between two of its ticks.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "desktop-app/model/library_view_model.h"
#include "recording-library/listing_memory.h"

using namespace sonvella;

namespace {

qint64 threadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// On a shared machine a gap between ticks is also time the thread waited for a core; the main
// thread's own CPU time between two ticks is the work that kept the loop busy.
struct BlockProbe {
  QTimer timer;
  QElapsedTimer clock;
  qint64 last = 0;
  qint64 lastCpu = 0;
  qint64 longest = 0;
  qint64 longestCpu = 0;

  BlockProbe() {
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      qint64 now = clock.nsecsElapsed();
      qint64 cpu = threadCpuNs();
      longest = std::max(longest, now - last);
      longestCpu = std::max(longestCpu, cpu - lastCpu);
      last = now;
      lastCpu = cpu;
    });
  }
  void start() {
    clock.start();
    last = 0;
    lastCpu = threadCpuNs();
    longest = 0;
    longestCpu = 0;
    timer.start();
  }
  // Milliseconds of the longest gap, less the timer's own interval.
  double longestBlockMs() const { return std::max(0.0, static_cast<double>(longest) / 1e6 - 1.0); }
  double longestBusyMs() const { return static_cast<double>(longestCpu) / 1e6; }
};

void waitForPass(LibraryViewModel& model) {
  // The probe's timer keeps the loop waking, so the state is checked at least every millisecond.
  bool done = false;
  auto connection = QObject::connect(&model, &LibraryViewModel::refreshed, [&] { done = true; });
  while (!done || model.refreshing()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  QObject::disconnect(connection);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string library;
  bool firstLoadOnly = false;
  int runs = 5;
  int changes = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--library" && i + 1 < argc) library = argv[++i];
    else if (arg == "--first-load") firstLoadOnly = true;
    else if (arg == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
    else if (arg == "--changes" && i + 1 < argc) changes = std::stoi(argv[++i]);
    else {
      std::cerr << "usage: sonvella-library-model-bench --library DIR [--first-load] [--runs N] [--changes K]\n";
      return 2;
    }
  }
  QTemporaryDir settings;
  SettingsPreferences preferences(settings.filePath("preferences.ini"));
  LibraryViewModelOptions options;
  options.root = library;
  options.preferences = &preferences;
  options.cloud = LibraryCloud::location(settings.filePath("unused-cloud.sqlite").toStdString());

  // Timed as a whole process, the first load runs without the probe's wake-ups.
  BlockProbe probe;
  if (!firstLoadOnly) probe.start();
  QElapsedTimer clock;
  clock.start();
  LibraryViewModel model(options);
  waitForPass(model);
  double firstLoadMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  double firstLoadBlockMs = probe.longestBlockMs();
  double firstLoadBusyMs = probe.longestBusyMs();
  int rows = model.recordings()->rowCount();
  if (firstLoadOnly) return rows > 0 ? 0 : 1;

  int resets = 0, inserts = 0, removals = 0, updates = 0;
  auto* list = model.recordings();
  QObject::connect(list, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(list, &QAbstractItemModel::rowsInserted, [&] { ++inserts; });
  QObject::connect(list, &QAbstractItemModel::rowsRemoved, [&] { ++removals; });
  QObject::connect(list, &QAbstractItemModel::dataChanged, [&] { ++updates; });

  // A second store on the same folder stands in for the writer that changed the library.
  LocalPhoneStore writer(library);
  // Titles differ from every earlier run of the benchmark, so each one is a change.
  const qint64 stamp = QDateTime::currentMSecsSinceEpoch();
  std::vector<double> refreshMs;
  double refreshBlockMs = 0;
  double refreshBusyMs = 0;
  for (int run = 0; run < runs; ++run) {
    for (int k = 0; k < changes; ++k) {
      const auto& row = list->rows()[static_cast<size_t>((run * changes + k) * 97 % rows)];
      writer.setCustomTitle(row.id.toStdString(), "改名 " + std::to_string(stamp) + "-" + std::to_string(run));
    }
    probe.start();
    clock.restart();
    model.refresh();
    waitForPass(model);
    refreshMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    refreshBlockMs = std::max(refreshBlockMs, probe.longestBlockMs());
    refreshBusyMs = std::max(refreshBusyMs, probe.longestBusyMs());
  }
  // Read as the next start reads it, after the refreshes above saved it.
  std::vector<double> memoryLoadMs;
  size_t remembered = 0;
  for (int run = 0; run < runs; ++run) {
    clock.restart();
    remembered = writer.listing().loadListingMemory().entries.size();
    memoryLoadMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
  }
  std::error_code ignored;
  const auto memoryBytes = std::filesystem::file_size(std::filesystem::path(library) / "listing-memory.bin", ignored);
  std::cout << "{\"rows\": " << rows << ", \"firstLoadMs\": " << firstLoadMs
            << ", \"firstLoadLongestBlockMs\": " << firstLoadBlockMs << ", \"firstLoadLongestBusyMs\": " << firstLoadBusyMs
            << ", \"refreshMedianMs\": " << median(refreshMs) << ", \"refreshLongestBlockMs\": " << refreshBlockMs
            << ", \"refreshLongestBusyMs\": " << refreshBusyMs << ", \"changesPerRefresh\": " << changes
            << ", \"resets\": " << resets << ", \"rowsInserted\": " << inserts << ", \"rowsRemoved\": " << removals
            << ", \"dataChanged\": " << updates << ", \"memoryEntries\": " << remembered
            << ", \"memoryBytes\": " << memoryBytes << ", \"memoryLoadMedianMs\": " << median(memoryLoadMs) << "}\n";
  return 0;
}
