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
  // In the axes of `a`: the centres' offset t and the axes of `b` (the columns of C). The extents of
  // the boxes along an axis n are then |n|.half of `a` and |n . C_j| summed over b's half extents; on
  // an edge axis e_i x C_j the products with C_m reduce to entries of C (C is a rotation), so each
  // axis costs a few products instead of two 3 x 3 products and a cross product.
  const Eigen::Vector3d t = a.R.transpose() * (b.center - a.center);
  const Eigen::Matrix3d C = a.R.transpose() * b.R;
  const Eigen::Matrix3d absC = C.cwiseAbs();
  double best = -std::numeric_limits<double>::infinity();
  auto gap = [&](double g) {
    best = std::max(best, g);
    return best > enough;
  };
  for (int i = 0; i < 3; ++i) {
    if (gap(std::fabs(t(i)) - a.half(i) - absC.row(i).dot(b.half))) return best;
    if (gap(std::fabs(t.dot(C.col(i))) - absC.col(i).dot(a.half) - b.half(i))) return best;
  }
  for (int i = 0; i < 3; ++i) {
    const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
    for (int j = 0; j < 3; ++j) {
      const int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      // (e_i x C_j has the entries -C(i2, j) at i1 and C(i1, j) at i2)
      const double length = std::sqrt(C(i1, j) * C(i1, j) + C(i2, j) * C(i2, j));
      if (!(length > 1e-6)) continue;  // (nearly parallel edges: a face normal does as well)
      const double across = std::fabs(t(i2) * C(i1, j) - t(i1) * C(i2, j));
      const double extentA = a.half(i1) * absC(i2, j) + a.half(i2) * absC(i1, j);
      const double extentB = b.half(j1) * absC(i, j2) + b.half(j2) * absC(i, j1);
      if (gap((across - extentA - extentB) / length)) return best;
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
