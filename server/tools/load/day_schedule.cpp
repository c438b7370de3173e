// SPDX-License-Identifier: Apache-2.0
// The working day tav-load day plays.
#include "day_schedule.h"

#include <algorithm>
#include <utility>

namespace tav::load {
namespace {

double field(const DayPoint& p, DayKind kind) {
  switch (kind) {
    case DayKind::Fetch: return p.fetch;
    case DayKind::Store: return p.store;
    case DayKind::BadHello: return p.bad_hello;
    case DayKind::Clients: return p.clients;
  }
  return 0;
}

}  // namespace

//                       hour   fetch store  bad  clients
DaySchedule::DaySchedule()
    : points_{
          {7.00, 0.05, 0.04, 0.0, 0.10},   // the early ones
          {8.00, 0.50, 0.20, 0.0, 0.60},   // sign-ins begin
          {8.50, 1.00, 0.40, 0.0, 1.00},   // the peak: everyone fetches at sign-in
          {9.50, 0.35, 1.00, 0.0, 1.00},   // at work: stores take over
          {12.00, 0.30, 1.00, 0.0, 0.90},  //
          {12.50, 0.12, 0.40, 0.0, 0.55},  // lunch
          {13.50, 0.45, 1.00, 0.0, 0.90},  // back, a smaller sign-in
          {14.70, 0.30, 1.00, 0.0, 0.90},  //
          {14.75, 0.30, 1.00, 1.0, 0.90},  // a burst of bad hellos
          {15.00, 0.30, 1.00, 1.0, 0.90},  //
          {15.05, 0.30, 1.00, 0.0, 0.90},  // over
          {17.00, 0.30, 1.00, 0.0, 0.80},  //
          {18.00, 0.10, 0.30, 0.0, 0.35},  // going home
          {19.00, 0.02, 0.00, 0.0, 0.05},  // the last ones
      } {}

DaySchedule::DaySchedule(std::vector<DayPoint> points) : points_(std::move(points)) {}

double DaySchedule::share(DayKind kind, double hour) const {
  if (points_.empty()) return 0;
  if (hour <= points_.front().hour) return field(points_.front(), kind);
  for (std::size_t i = 1; i < points_.size(); ++i) {
    const DayPoint& a = points_[i - 1];
    const DayPoint& b = points_[i];
    if (hour <= b.hour) {
      const double span = b.hour - a.hour;
      const double t = span > 0 ? (hour - a.hour) / span : 1.0;
      return field(a, kind) + t * (field(b, kind) - field(a, kind));
    }
  }
  return field(points_.back(), kind);
}

double DaySchedule::due(DayKind kind, double hour) const {
  double sum = 0;
  // Linear between points: each piece's integral is its trapezoid.
  for (std::size_t i = 1; i < points_.size(); ++i) {
    const DayPoint& a = points_[i - 1];
    const DayPoint& b = points_[i];
    if (hour <= a.hour) break;
    const double end = std::min(hour, b.hour);
    sum += (end - a.hour) * (field(a, kind) + share(kind, end)) / 2;
  }
  return sum;
}

double day_hour(double seconds, double day_seconds) {
  const double length = DaySchedule::kLastHour - DaySchedule::kFirstHour;
  const double hour = DaySchedule::kFirstHour + seconds / day_seconds * length;
  return std::clamp(hour, DaySchedule::kFirstHour, DaySchedule::kLastHour);
}

}  // namespace tav::load
