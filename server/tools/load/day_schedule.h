// SPDX-License-Identifier: Apache-2.0
// The working day tav-load day plays: how busy each hour from 07:00 to
// 19:00 is, as shares of the peak rates, and how many requests of each kind
// are due by a given hour. Pure arithmetic, apart for its test.
#pragma once

#include <cstddef>
#include <vector>

namespace tav::load {

enum class DayKind { Fetch, Store, BadHello, Clients };

// One point of the schedule: the shares of the peaks at this hour. Between
// two points each share changes linearly.
struct DayPoint {
  double hour;
  double fetch, store, bad_hello, clients;
};

class DaySchedule {
 public:
  static constexpr double kFirstHour = 7.0;
  static constexpr double kLastHour = 19.0;

  // The built-in day: a quiet start, the sign-in peak of fetches from
  // 08:00 to 09:30, stores through the day, a lunch dip, a second smaller
  // sign-in after lunch, a burst of bad hellos around 15:00, the evening.
  DaySchedule();
  // Another day; the points in order of hour, from kFirstHour to kLastHour.
  explicit DaySchedule(std::vector<DayPoint> points);

  // The share of the peak at this hour (clamped to the day).
  double share(DayKind kind, double hour) const;
  // The integral of share from kFirstHour to hour, in peak-hours: a rate
  // of R per second at the peak, with H seconds to an hour, has made
  // R * H * due(kind, hour) requests by then.
  double due(DayKind kind, double hour) const;
  const std::vector<DayPoint>& points() const { return points_; }

 private:
  std::vector<DayPoint> points_;
};

// The hour of the day seconds into a day that lasts day_seconds.
double day_hour(double seconds, double day_seconds);

}  // namespace tav::load
