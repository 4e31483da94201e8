/*
 * Generates triangle meshes as plain vertex and index arrays, from formulas or fixed tables, so
 * repeated calls with equal arguments give equal meshes. Each builder returns its mesh by value,
 * and callers hand the two arrays on as spans. Nothing is shared between calls.
 */
#pragma once

// Meshes shared by the geometry tests and benchmarks: closed, counter-clockwise seen from outside.

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/span.h"

namespace kelvo::fixtures {

// The spans returned by X() and T() point into the vectors, so they go stale once a vector
// reallocates or the mesh is destroyed.
struct SurfaceMesh {
  std::vector<Real3> x;
  std::vector<Int3> t;
  Span<const Real3> X() const { return Span<const Real3>(x.data(), x.size()); }
  Span<const Int3> T() const { return Span<const Int3>(t.data(), t.size()); }
};

// Icosphere of radius r: 20 * 4^levels triangles.
inline SurfaceMesh Icosphere(int levels, double r = 1.0) {
  // The golden ratio, about 1.618, makes the twelve corners below a regular icosahedron. They lie
  // about 1.902 from the origin, so they are projected to radius r before subdividing.
  const double p = (1.0 + std::sqrt(5.0)) / 2.0;
  SurfaceMesh m;
  m.x = {{{-1, p, 0}}, {{1, p, 0}}, {{-1, -p, 0}}, {{1, -p, 0}}, {{0, -1, p}}, {{0, 1, p}},
         {{0, -1, -p}}, {{0, 1, -p}}, {{p, 0, -1}}, {{p, 0, 1}}, {{-p, 0, -1}}, {{-p, 0, 1}}};
  m.t = {{{0, 11, 5}}, {{0, 5, 1}},  {{0, 1, 7}},   {{0, 7, 10}}, {{0, 10, 11}}, {{1, 5, 9}}, {{5, 11, 4}},
         {{11, 10, 2}}, {{10, 7, 6}}, {{7, 1, 8}},   {{3, 9, 4}},  {{3, 4, 2}},   {{3, 2, 6}}, {{3, 6, 8}},
         {{3, 8, 9}},  {{4, 9, 5}},  {{2, 4, 11}},  {{6, 2, 10}}, {{8, 6, 7}},   {{9, 8, 1}}};
  auto project = [&](Real3 v) {
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return Real3{{v[0] / l * r, v[1] / l * r, v[2] / l * r}};
  };
  for (Real3& v : m.x) v = project(v);
  for (int level = 0; level < levels; ++level) {
    // Neighbouring triangles walk their common edge in opposite directions, so the key is sorted.
    // Without this map each would add its own midpoint and the mesh would fall apart into
    // unconnected triangles.
    std::map<std::pair<int, int>, int> mid;
    auto midpoint = [&](int a, int b) {
      auto key = std::make_pair(std::min(a, b), std::max(a, b));
      auto it = mid.find(key);
      if (it != mid.end()) return it->second;
      const Real3 &pa = m.x[size_t(a)], &pb = m.x[size_t(b)];
      // Normalizing makes halving the sum unnecessary. The argument is complete before push_back
      // can reallocate and invalidate pa and pb.
      m.x.push_back(project(Real3{{pa[0] + pb[0], pa[1] + pb[1], pa[2] + pb[2]}}));
      const int idx = static_cast<int>(m.x.size()) - 1;
      mid.emplace(key, idx);
      return idx;
    };
    std::vector<Int3> next;
    next.reserve(m.t.size() * 4);
    for (const Int3& tri : m.t) {
      const int a = midpoint(tri[0], tri[1]), b = midpoint(tri[1], tri[2]), c = midpoint(tri[2], tri[0]);
      next.push_back({{tri[0], a, c}});
      next.push_back({{tri[1], b, a}});
      next.push_back({{tri[2], c, b}});
      next.push_back({{a, b, c}});
    }
    m.t = std::move(next);
  }
  return m;
}

// Closed torus (major radius R, minor radius r) of 2 * nu * nv triangles.
inline SurfaceMesh Torus(int nu, int nv, double R = 1.0, double r = 0.35) {
  SurfaceMesh m;
  const double twoPi = 6.283185307179586;
  for (int i = 0; i < nu; ++i) {
    for (int j = 0; j < nv; ++j) {
      const double u = twoPi * i / nu, v = twoPi * j / nv;
      m.x.push_back({{(R + r * std::cos(v)) * std::cos(u), (R + r * std::cos(v)) * std::sin(u), r * std::sin(v)}});
    }
  }
  // Wrapping makes the last row and column reuse the first vertices, which closes the seams: with
  // nu = 40 and nv = 24, id(40, 24) is 0.
  auto id = [&](int i, int j) { return ((i % nu) * nv) + (j % nv); };
  for (int i = 0; i < nu; ++i) {
    for (int j = 0; j < nv; ++j) {
      const int a = id(i, j), b = id(i + 1, j), c = id(i + 1, j + 1), d = id(i, j + 1);
      m.t.push_back({{a, b, c}});
      m.t.push_back({{a, c, d}});
    }
  }
  return m;
}

// Unit cube [0, 1]^3 of 12 triangles.
inline SurfaceMesh UnitCube() {
  SurfaceMesh m;
  for (int i = 0; i < 8; ++i) m.x.push_back({{double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)}});
  m.t = {{{0, 2, 1}}, {{1, 2, 3}}, {{4, 5, 6}}, {{5, 7, 6}}, {{0, 1, 4}}, {{1, 5, 4}},
         {{2, 6, 3}}, {{3, 6, 7}}, {{0, 4, 2}}, {{2, 4, 6}}, {{1, 3, 5}}, {{3, 7, 5}}};
  return m;
}

}  // namespace kelvo::fixtures
