// The candidate search of point-cloud contact (rods and shells against each other and themselves):
// a spatial hash of the collider's elements (segments or triangles) by their bounding boxes, queried
// with a box around each sample, and the closest point of a segment.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace kelvo::physics {

// The parameter t in [0, 1] of the point (1 - t) a + t b of segment (a, b) closest to p (a degenerate
// segment: 0).
double ClosestSegmentParameter(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// Boxes hashed by the cubic grid cells they cover: a cell's entries live in one of `buckets` buckets,
// buckets = ceil(count / loadFactor) (the load factor: boxes per bucket; smaller spreads them wider,
// fewer hash collisions, more memory). The cell edge is the boxes' mean largest extent. A box covering
// more cells than a bound is kept aside and met by every query.
class SpatialHash {
 public:
  struct Box {
    Eigen::Vector3d lo, hi;
  };
  void Build(std::vector<Box> boxes, double loadFactor);
  // Calls visit(i) once for each box i that overlaps [lo, hi], in no particular order.
  template <typename Visit>
  void Query(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, Visit visit) const {
    ++_stamp;
    auto take = [&](int32_t i) {
      if (_seen[size_t(i)] == _stamp) return;
      _seen[size_t(i)] = _stamp;
      const Box& b = _boxes[size_t(i)];
      if ((b.lo.array() > hi.array()).any() || (lo.array() > b.hi.array()).any()) return;
      visit(size_t(i));
    };
    for (int32_t i : _large) take(i);
    if (_numBuckets == 0) return;
    const Eigen::Vector3i a = Cell(lo), b = Cell(hi);
    if (!lo.allFinite() || !hi.allFinite() ||
        NumCells(a, b) > kMaxCells) {
      // (a query box larger than the grid's reach, or not a box of numbers: every box is tested)
      for (size_t i = 0; i < _boxes.size(); ++i) take(int32_t(i));
      return;
    }
    for (int z = a.z(); z <= b.z(); ++z) {
      for (int y = a.y(); y <= b.y(); ++y) {
        for (int x = a.x(); x <= b.x(); ++x) {
          const size_t k = Bucket(x, y, z);
          for (uint32_t e = _start[k]; e < _start[k + 1]; ++e) take(_entries[e]);
        }
      }
    }
  }
  size_t NumBuckets() const { return _numBuckets; }

 private:
  static constexpr double kMaxCells = 64.0;
  Eigen::Vector3i Cell(const Eigen::Vector3d& p) const;
  // The number of cells from a to b (in double: up to (2e8)^3).
  static double NumCells(const Eigen::Vector3i& a, const Eigen::Vector3i& b) {
    return (double(b.x()) - a.x() + 1.0) * (double(b.y()) - a.y() + 1.0) * (double(b.z()) - a.z() + 1.0);
  }
  size_t Bucket(int x, int y, int z) const;
  std::vector<Box> _boxes;
  double _cell = 1.0;
  size_t _numBuckets = 0;
  std::vector<uint32_t> _start;   // per bucket, its entries' range in _entries
  std::vector<int32_t> _entries;  // box indices
  std::vector<int32_t> _large;    // boxes kept aside
  mutable std::vector<uint32_t> _seen;
  mutable uint32_t _stamp = 0;
};

}  // namespace kelvo::physics
