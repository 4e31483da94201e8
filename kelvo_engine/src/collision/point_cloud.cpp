#include "collision/point_cloud.h"

#include <algorithm>
#include <cmath>

namespace kelvo::physics {

double ClosestSegmentParameter(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const Eigen::Vector3d d = b - a;
  const double length2 = d.squaredNorm();
  if (!(length2 > 0.0)) return 0.0;
  return std::clamp(d.dot(p - a) / length2, 0.0, 1.0);
}

Eigen::Vector3i SpatialHash::Cell(const Eigen::Vector3d& p) const {
  // (clamped: far points share the outermost cells rather than overflow)
  // (and a value that is not a number: cell 0; a box of such values is kept aside or tested whole)
  auto axis = [&](double v) {
    const double c = std::floor(v / _cell);
    return c == c ? int(std::clamp(c, -1e8, 1e8)) : 0;
  };
  return Eigen::Vector3i(axis(p.x()), axis(p.y()), axis(p.z()));
}

size_t SpatialHash::Bucket(int x, int y, int z) const {
  const uint64_t h = uint64_t(uint32_t(x)) * 73856093u ^ uint64_t(uint32_t(y)) * 19349663u ^ uint64_t(uint32_t(z)) * 83492791u;
  return size_t(h % _numBuckets);
}

void SpatialHash::Build(std::vector<Box> boxes, double loadFactor) {
  _boxes = std::move(boxes);
  _seen.assign(_boxes.size(), 0);
  _stamp = 0;
  _large.clear();
  _entries.clear();
  _numBuckets = 0;
  _start.clear();
  if (_boxes.empty()) return;
  double extent = 0.0;
  for (const Box& b : _boxes) extent += (b.hi - b.lo).maxCoeff();
  _cell = extent / double(_boxes.size());
  if (!(_cell > 0.0) || !std::isfinite(_cell)) _cell = 1.0;
  // (a load factor that is not a positive number: one box per bucket)
  const double load = loadFactor > 0.0 && std::isfinite(loadFactor) ? loadFactor : 1.0;
  const double wanted = std::ceil(double(_boxes.size()) / load);
  _numBuckets = size_t(std::clamp(wanted, 1.0, 1e7));
  // Counting sort of the (bucket, box) pairs into compressed rows.
  std::vector<std::pair<uint32_t, int32_t>> pairs;
  pairs.reserve(_boxes.size() * 2);
  for (size_t i = 0; i < _boxes.size(); ++i) {
    const Eigen::Vector3i a = Cell(_boxes[i].lo), b = Cell(_boxes[i].hi);
    if (!_boxes[i].lo.allFinite() || !_boxes[i].hi.allFinite() ||
        NumCells(a, b) > kMaxCells) {
      _large.push_back(int32_t(i));
      continue;
    }
    for (int z = a.z(); z <= b.z(); ++z) {
      for (int y = a.y(); y <= b.y(); ++y) {
        for (int x = a.x(); x <= b.x(); ++x) pairs.emplace_back(uint32_t(Bucket(x, y, z)), int32_t(i));
      }
    }
  }
  _start.assign(_numBuckets + 1, 0);
  for (const auto& p : pairs) ++_start[p.first + 1];
  for (size_t k = 0; k < _numBuckets; ++k) _start[k + 1] += _start[k];
  _entries.resize(pairs.size());
  std::vector<uint32_t> fill(_start.begin(), _start.end() - 1);
  for (const auto& p : pairs) _entries[fill[p.first]++] = p.second;
}

}  // namespace kelvo::physics
