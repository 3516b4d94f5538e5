#include "recording-library/day_coverage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonvella {
namespace {

// A valid manifest of `duration` seconds in one-second-or-longer segments with the given spans.
LocalManifest manifestWith(double duration, std::optional<std::vector<LocalCaptureSpan>> spans) {
  LocalManifest m;
  m.id = "0b0f6a38-5d5a-4d8e-9d43-3f0a1c2b7e11";
  m.recordedAt = "2026-03-01T00:00:00.000Z";
  m.finalized = true;
  m.revision = 1;
  double left = duration;
  for (std::int64_t i = 0; left > 0; ++i) {
    double d = left > 300 ? 300 : left;
    m.segments.push_back({i, segmentFilename(i), std::string(64, 'a'), d, 1000, 24000.0, "aac-lc"});
    left -= d;
  }
  m.durationSeconds = duration;
  m.captureSpans = std::move(spans);
  return m;
}

TEST(DayCoverage, ManifestWithoutSpansIsUnmapped) {
  auto coverage = dayCoverage(manifestWith(600, std::nullopt));
  EXPECT_TRUE(coverage.slices.empty());
  EXPECT_EQ(coverage.unmappedDurationSeconds, 600);
  EXPECT_FALSE(coverage.mappingComplete);

  EXPECT_TRUE(dayCoverage(manifestWith(0.005, std::nullopt)).mappingComplete);
}

TEST(DayCoverage, SpanAcrossLocalMidnightIsCutThere) {
  // 23:30 in Shanghai (UTC+8) for one hour.
  auto m = manifestWith(3600, std::vector<LocalCaptureSpan>{{0, 3600, "2026-03-01T15:30:00.000Z", "Asia/Shanghai"}});
  auto coverage = dayCoverage(m);
  ASSERT_EQ(coverage.slices.size(), 2u);
  EXPECT_EQ(coverage.slices[0].day, "2026-03-01");
  EXPECT_EQ(coverage.slices[0].mediaStart, 0);
  EXPECT_EQ(coverage.slices[0].mediaEnd, 1800);
  EXPECT_EQ(coverage.slices[0].wallEnd, "2026-03-01T16:00:00.000Z");
  EXPECT_EQ(coverage.slices[1].day, "2026-03-02");
  EXPECT_EQ(coverage.slices[1].mediaStart, 1800);
  EXPECT_EQ(coverage.slices[1].mediaEnd, 3600);
  EXPECT_EQ(coverage.slices[1].wallStart, "2026-03-01T16:00:00.000Z");
  EXPECT_EQ(coverage.slices[1].wallEnd, "2026-03-01T16:30:00.000Z");
  EXPECT_EQ(coverage.slices[1].recordingID, m.id);
  EXPECT_TRUE(coverage.mappingComplete);

  auto second = dayCoverage(m, "2026-03-02");
  ASSERT_EQ(second.slices.size(), 1u);
  EXPECT_EQ(second.slices[0], coverage.slices[1]);
  EXPECT_TRUE(dayCoverage(m, "2026-03-03").slices.empty());
}

TEST(DayCoverage, PausesAndOverlapsCountOnlyCapturedTime) {
  auto paused = manifestWith(1000, std::vector<LocalCaptureSpan>{
                                       {0, 300, "2026-03-01T01:00:00.000Z", "Asia/Shanghai"},
                                       {400, 900, "2026-03-01T02:00:00.000Z", "Asia/Shanghai"}});
  auto coverage = dayCoverage(paused);
  ASSERT_EQ(coverage.slices.size(), 2u);
  EXPECT_EQ(coverage.slices[1].mediaStart, 400);
  EXPECT_EQ(coverage.slices[1].wallStart, "2026-03-01T02:00:00.000Z");
  EXPECT_DOUBLE_EQ(coverage.unmappedDurationSeconds, 200);
  EXPECT_FALSE(coverage.mappingComplete);

  // Spans may overlap by up to 1 ms; the sum then exceeds the duration.
  auto overlapping = manifestWith(600, std::vector<LocalCaptureSpan>{
                                           {0, 300.0005, "2026-03-01T01:00:00.000Z", "UTC"},
                                           {300, 600, "2026-03-01T01:05:00.000Z", "UTC"}});
  auto over = dayCoverage(overlapping);
  EXPECT_EQ(over.unmappedDurationSeconds, 0);
  EXPECT_TRUE(over.mappingComplete);
}

TEST(DayCoverage, EachSpanUsesItsOwnZone) {
  // 23:00 in Shanghai for 10 minutes, then after the flight 23:50 in London for 20 minutes.
  auto m = manifestWith(1800, std::vector<LocalCaptureSpan>{
                                  {0, 600, "2026-03-01T15:00:00.000Z", "Asia/Shanghai"},
                                  {600, 1800, "2026-03-01T23:50:00.000Z", "Europe/London"}});
  auto coverage = dayCoverage(m);
  ASSERT_EQ(coverage.slices.size(), 3u);
  EXPECT_EQ(coverage.slices[0].day, "2026-03-01");
  EXPECT_EQ(coverage.slices[0].timeZoneIdentifier, "Asia/Shanghai");
  EXPECT_EQ(coverage.slices[1].day, "2026-03-01");
  EXPECT_EQ(coverage.slices[1].timeZoneIdentifier, "Europe/London");
  EXPECT_EQ(coverage.slices[1].mediaEnd, 1200);
  EXPECT_EQ(coverage.slices[2].day, "2026-03-02");
  EXPECT_EQ(coverage.slices[2].timeZoneIdentifier, "Europe/London");
  EXPECT_EQ(coverage.slices[2].mediaEnd, 1800);
}

TEST(DayCoverage, DaylightSavingDaysHaveTheirRealLength) {
  struct Case {
    const char* name;
    const char* startedAt;  // 22:00 local on the day before the change
    std::vector<const char*> days;
    std::vector<double> lengths;
  };
  const Case cases[] = {
      // Berlin springs forward on 2026-03-29: that day has 23 hours.
      {"spring", "2026-03-28T21:00:00.000Z", {"2026-03-28", "2026-03-29", "2026-03-30"}, {7200, 82800, 3600}},
      // ... and falls back on 2026-10-25: 25 hours.
      {"autumn", "2026-10-24T20:00:00.000Z", {"2026-10-24", "2026-10-25", "2026-10-26"}, {7200, 90000, 3600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double total = 0;
    for (double l : c.lengths) total += l;
    auto m = manifestWith(total, std::vector<LocalCaptureSpan>{{0, total, c.startedAt, "Europe/Berlin"}});
    auto coverage = dayCoverage(m);
    ASSERT_EQ(coverage.slices.size(), c.days.size());
    for (size_t i = 0; i < c.days.size(); ++i) {
      EXPECT_EQ(coverage.slices[i].day, c.days[i]);
      EXPECT_DOUBLE_EQ(coverage.slices[i].mediaEnd - coverage.slices[i].mediaStart, c.lengths[i]) << c.days[i];
    }
  }
}

// Zones whose clock changes skip or repeat local midnight, or repeat the hour before it: a day
// runs from its first midnight (or first valid instant) to the next day's.
TEST(DayCoverage, SkippedAndRepeatedMidnights) {
  struct Case {
    const char* zone;
    const char* startedAt;
    double length;
    std::vector<std::pair<const char*, double>> days;
  };
  const Case cases[] = {
      // 01:00 falls back to 00:00 on 2024-11-03: midnight happens twice, the day starts at the first.
      {"America/Havana", "2024-11-03T03:30:00.000Z", 4500, {{"2024-11-02", 1800}, {"2024-11-03", 2700}}},
      // 00:00 springs to 01:00 on 2024-03-10: the day starts at 01:00.
      {"America/Havana", "2024-03-10T04:30:00.000Z", 3600, {{"2024-03-09", 1800}, {"2024-03-10", 1800}}},
      {"America/Sao_Paulo", "2018-11-04T02:30:00.000Z", 3600, {{"2018-11-03", 1800}, {"2018-11-04", 1800}}},
      // 00:00 falls back to 23:00 on 2019-02-17: the evening before has 25 hours.
      {"America/Sao_Paulo", "2019-02-17T01:30:00.000Z", 7200, {{"2019-02-16", 5400}, {"2019-02-17", 1800}}},
      {"America/Santiago", "2019-09-08T03:30:00.000Z", 3600, {{"2019-09-07", 1800}, {"2019-09-08", 1800}}},
      {"America/Santiago", "2019-04-07T02:30:00.000Z", 7200, {{"2019-04-06", 5400}, {"2019-04-07", 1800}}},
      {"America/Asuncion", "2019-10-06T03:30:00.000Z", 3600, {{"2019-10-05", 1800}, {"2019-10-06", 1800}}},
      {"America/Asuncion", "2019-03-24T02:30:00.000Z", 7200, {{"2019-03-23", 5400}, {"2019-03-24", 1800}}},
      {"Asia/Beirut", "2019-03-30T21:30:00.000Z", 3600, {{"2019-03-30", 1800}, {"2019-03-31", 1800}}},
      {"Asia/Beirut", "2019-10-26T20:30:00.000Z", 7200, {{"2019-10-26", 5400}, {"2019-10-27", 1800}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.startedAt);
    auto m = manifestWith(c.length, std::vector<LocalCaptureSpan>{{0, c.length, c.startedAt, c.zone}});
    auto coverage = dayCoverage(m);
    ASSERT_EQ(coverage.slices.size(), c.days.size());
    for (size_t i = 0; i < c.days.size(); ++i) {
      EXPECT_EQ(coverage.slices[i].day, c.days[i].first);
      EXPECT_DOUBLE_EQ(coverage.slices[i].mediaEnd - coverage.slices[i].mediaStart, c.days[i].second)
          << c.days[i].first;
    }
    // Filtering by the later day keeps exactly its audio.
    auto later = dayCoverage(m, c.days.back().first);
    ASSERT_EQ(later.slices.size(), 1u);
    EXPECT_DOUBLE_EQ(later.slices[0].mediaEnd - later.slices[0].mediaStart, c.days.back().second);
  }
}

TEST(DayCoverage, MalformedDaysAreRefused) {
  auto m = manifestWith(60, std::vector<LocalCaptureSpan>{{0, 60, "2026-01-05T01:00:00.000Z", "UTC"}});
  for (const char* day : {"2026-02-30", "2026-1-05", "2026/01/05", "20260105", "2026-13-01", "2026-01-5 ", "",
                          "2026-00-10", "0000-01-01", "２０２６-01-05"}) {
    SCOPED_TRACE(day);
    try {
      dayCoverage(m, std::string(day));
      ADD_FAILURE() << "accepted";
    } catch (const LocalIntegrityError& error) {
      EXPECT_EQ(error.errorCase(), LocalIntegrityError::Case::invalidManifest);
    }
  }
  EXPECT_EQ(dayCoverage(m, std::string("2026-01-05")).slices.size(), 1u);
  EXPECT_TRUE(isValidDay("2024-02-29"));
  EXPECT_FALSE(isValidDay("2026-02-29"));
}

TEST(DayCoverage, InvalidManifestPropagatesItsError) {
  auto m = manifestWith(60, std::vector<LocalCaptureSpan>{{0, 60, "2026-01-05T01:00:00.000Z", "Mars/Olympus"}});
  try {
    dayCoverage(m);
    ADD_FAILURE() << "accepted an unknown zone";
  } catch (const LocalIntegrityError& error) {
    EXPECT_EQ(error.errorCase(), LocalIntegrityError::Case::invalidManifest);
  }
}

}  // namespace
}  // namespace sonvella
