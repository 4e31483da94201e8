#pragma once

// Lower bounds of the distance from the points of a box to an analytic shape (a box, a sphere or a
// half space), for searches that drop a whole pair before they measure the distance of each of its
// samples. Each bound is at most the distance from every point of the box to the shape (zero or
// negative when they may overlap).

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvo::physics {

// A box in world axes: its centre, its axes (the columns of R) and half extents along them.
struct OrientedBox {
  Eigen::Vector3d center = Eigen::Vector3d::Zero();
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Eigen::Vector3d half = Eigen::Vector3d::Zero();
  // Half the width of the box along the unit direction `n`.
  double Extent(const Eigen::Vector3d& n) const { return (R.transpose() * n).cwiseAbs().dot(half); }
};

// The largest gap between the boxes' projections on the separating axes of two boxes (the 3 + 3
// face normals and the 9 edge directions): the distance between the boxes is at least this. The
// axes are tried in turn until one shows a gap above `enough` (that gap is returned then): a caller
// asking whether the separation exceeds `enough` gets the same answer sooner.
inline double BoxBoxSeparation(const OrientedBox& a, const OrientedBox& b,
                               double enough = std::numeric_limits<double>::infinity()) {
  const Eigen::Vector3d t = b.center - a.center;
  double best = -std::numeric_limits<double>::infinity();
  auto axis = [&](const Eigen::Vector3d& n) {
    best = std::max(best, std::fabs(t.dot(n)) - a.Extent(n) - b.Extent(n));
    return best > enough;
  };
  for (int i = 0; i < 3; ++i) {
    if (axis(a.R.col(i)) || axis(b.R.col(i))) return best;
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const Eigen::Vector3d n = a.R.col(i).cross(b.R.col(j));
      const double length = n.norm();
      if (length > 1e-6 && axis(n / length)) return best;  // (nearly parallel edges: a face normal does as well)
    }
  }
  return best;
}

// The distance from the box to the ball of centre `c` and radius `r` (negative: they overlap).
inline double BoxSphereSeparation(const OrientedBox& a, const Eigen::Vector3d& c, double r) {
  const Eigen::Vector3d q = a.R.transpose() * (c - a.center);
  return (q.cwiseAbs() - a.half).cwiseMax(0.0).norm() - r;
}

// The least signed distance of the box's points to the half space n . p <= offset (n unit).
inline double BoxHalfSpaceSeparation(const OrientedBox& a, const Eigen::Vector3d& n, double offset) {
  return n.dot(a.center) - offset - a.Extent(n);
}

}  // namespace kelvo::physics
