// SPDX-License-Identifier: Apache-2.0
// tav-load day's schedule: the share of each peak at an hour, the requests
// due by an hour (the integral the dispatcher hands out), and the hour of
// the compressed day.
#include "day_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tav::load {
namespace {

// A small day whose integrals are easy by hand:
//   fetch  0 at 07:00, 1 at 09:00, 0.5 from 13:00 to 19:00
//   store  0.5 all day
//   bad    a burst of 1 from 15:00 to 16:00 (steps at 14:00-15:00 and 16:00-17:00)
DaySchedule hand_day() {
  return DaySchedule({
      // hour fetch store bad clients
      {7, 0.0, 0.5, 0, 0.0},
      {9, 1.0, 0.5, 0, 1.0},
      {13, 0.5, 0.5, 0, 1.0},
      {14, 0.5, 0.5, 0, 1.0},
      {15, 0.5, 0.5, 1, 1.0},
      {16, 0.5, 0.5, 1, 1.0},
      {17, 0.5, 0.5, 0, 1.0},
      {19, 0.5, 0.5, 0, 0.0},
  });
}

struct Case {
  DayKind kind;
  double hour;
  double want;
};

TEST(DaySchedule, ShareIsLinearBetweenPointsAndHeldOutsideTheDay) {
  const std::vector<Case> cases = {
      {DayKind::Fetch, 7, 0},       {DayKind::Fetch, 8, 0.5},         {DayKind::Fetch, 8.5, 0.75},
      {DayKind::Fetch, 9, 1},       {DayKind::Fetch, 11, 0.75},       {DayKind::Fetch, 18, 0.5},
      {DayKind::Fetch, 6, 0},       {DayKind::Fetch, 20, 0.5},        {DayKind::BadHello, 14.5, 0.5},
      {DayKind::BadHello, 15.5, 1}, {DayKind::BadHello, 16.25, 0.75}, {DayKind::BadHello, 17.5, 0},
      {DayKind::Clients, 18, 0.5},  {DayKind::Store, 12.3, 0.5},
  };
  const DaySchedule day = hand_day();
  for (const Case& c : cases) EXPECT_NEAR(day.share(c.kind, c.hour), c.want, 1e-9) << "hour " << c.hour;
}

TEST(DaySchedule, DueIsTheIntegralOfTheShares) {
  const std::vector<Case> cases = {
      {DayKind::Fetch, 7, 0},
      {DayKind::Fetch, 8, 0.25},                    // half of the ramp's first hour: 0 to 0.5
      {DayKind::Fetch, 9, 1},                       // the whole ramp: 2 h at 0.5 on average
      {DayKind::Fetch, 11, 1 + 2 * 0.875},          // 1 to 0.75 over 2 h
      {DayKind::Fetch, 13, 1 + 4 * 0.75},           // 1 to 0.5 over 4 h
      {DayKind::Fetch, 19, 4 + 6 * 0.5},            // the day
      {DayKind::Fetch, 25, 7},                      // nothing after 19:00
      {DayKind::Store, 10.5, 3.5 * 0.5},            //
      {DayKind::BadHello, 14, 0},                   //
      {DayKind::BadHello, 14.5, 0.5 * 0.25},        // half-way up the step
      {DayKind::BadHello, 16, 0.5 + 1},             // the step and the burst
      {DayKind::BadHello, 16.5, 1.5 + 0.5 * 0.75},  // 1 to 0.5 over half an hour
      {DayKind::BadHello, 19, 2},                   //
  };
  const DaySchedule day = hand_day();
  for (const Case& c : cases) EXPECT_NEAR(day.due(c.kind, c.hour), c.want, 1e-9) << "hour " << c.hour;
}

TEST(DaySchedule, TheBuiltInDay) {
  const DaySchedule day;
  ASSERT_EQ(day.points().front().hour, DaySchedule::kFirstHour);
  ASSERT_EQ(day.points().back().hour, DaySchedule::kLastHour);
  double peak_hour = 0, peak = -1, last_due = 0;
  // Steps of 3 minutes through the day.
  for (double h = DaySchedule::kFirstHour; h <= DaySchedule::kLastHour; h += 0.05) {
    for (DayKind k : {DayKind::Fetch, DayKind::Store, DayKind::BadHello, DayKind::Clients}) {
      EXPECT_GE(day.share(k, h), 0) << h;
      EXPECT_LE(day.share(k, h), 1) << h;
    }
    if (day.share(DayKind::Fetch, h) > peak) {
      peak = day.share(DayKind::Fetch, h);
      peak_hour = h;
    }
    EXPECT_GE(day.due(DayKind::Fetch, h), last_due) << h;
    last_due = day.due(DayKind::Fetch, h);
    // The bad hellos come in one burst around 15:00 and at no other time.
    if (h < 14.7 || h > 15.05) {
      EXPECT_EQ(day.share(DayKind::BadHello, h), 0) << h;
    }
  }
  EXPECT_NEAR(peak_hour, 8.5, 0.03);  // the morning sign-in
  EXPECT_EQ(day.share(DayKind::Fetch, 8.5), 1);
  // Each peak rate of the command line is reached: every share tops at 1.
  for (DayKind k : {DayKind::Fetch, DayKind::Store, DayKind::BadHello, DayKind::Clients}) {
    double top = 0;
    for (const DayPoint& p : day.points()) top = std::max(top, day.share(k, p.hour));
    EXPECT_EQ(top, 1) << static_cast<int>(k);
  }
  // 14:42-14:45 up, 14:45-15:00 at the peak, 15:00-15:03 down.
  EXPECT_NEAR(day.due(DayKind::BadHello, DaySchedule::kLastHour), 0.025 + 0.25 + 0.025, 1e-9);
  // Stores go on all day, between the fetches' peaks too.
  EXPECT_GT(day.share(DayKind::Store, 11), day.share(DayKind::Fetch, 11));
}

TEST(DaySchedule, HourOfTheCompressedDay) {
  const struct {
    double seconds, day_seconds, want;
  } cases[] = {
      {0, 600, 7}, {300, 600, 13}, {600, 600, 19}, {50, 600, 8}, {900, 600, 19}, {-5, 600, 7}, {15, 180, 8},
  };
  for (const auto& c : cases) EXPECT_NEAR(day_hour(c.seconds, c.day_seconds), c.want, 1e-9) << c.seconds;
}

}  // namespace
}  // namespace tav::load
