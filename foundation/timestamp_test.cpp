/*
 * Pins the accepted timestamp forms through parsed instants and their formatted text, then runs
 * near misses that must each be refused.
 */
#include "foundation/timestamp.h"

#include <gtest/gtest.h>

namespace sonvella {
namespace {

TEST(Timestamp, ParsesInternetDateTimeWithAndWithoutFraction) {
  auto base = parseTimestamp("2026-03-01T08:15:30Z");
  ASSERT_TRUE(base);
  EXPECT_EQ(formatTimestamp(*base), "2026-03-01T08:15:30.000Z");
  EXPECT_EQ(formatTimestamp(*parseTimestamp("2026-03-01T08:15:30.250Z")), "2026-03-01T08:15:30.250Z");
  // Both offsets lead to the same instant: 16:15:30 minus 8:00 and, below, 03:45:30 plus 4:30 are
  // 08:15:30 UTC.
  EXPECT_EQ(parseTimestamp("2026-03-01T16:15:30+08:00"), base);
  EXPECT_EQ(parseTimestamp("2026-03-01T03:45:30-04:30"), base);
  // The fraction is cut, not rounded; rounding up would carry into March 1.
  EXPECT_EQ(formatTimestamp(*parseTimestamp("2024-02-29T23:59:59.9999Z")), "2024-02-29T23:59:59.999Z");
  EXPECT_DOUBLE_EQ(toUnixSeconds(*parseTimestamp("1970-01-01T00:00:01.5Z")), 1.5);
}

TEST(Timestamp, RefusesOtherForms) {
  for (const char* bad : {"", "2026-03-01", "2026-03-01T08:15:30", "2026-03-01 08:15:30Z", "2026-02-30T00:00:00Z",
                          "2026-03-01T24:00:00Z", "2026-03-01T08:15:30.Z", "2026-03-01T08:15:30+0800",
                          "2026-3-01T08:15:30Z", "2026-03-01T08:15:30Zjunk", "2026-03-01T08:15:30z"})
    EXPECT_FALSE(parseTimestamp(bad)) << bad;
}

}  // namespace
}  // namespace sonvella
