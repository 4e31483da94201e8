#include "collision/boundary_samples.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>

namespace kelvo::physics {

namespace {

// A symmetric orbit of a rule: the centroid (1 point), (a, b, b) and its rotations (3 points), or
// (a, b, c) and its six permutations.
void AddCentroid(std::vector<TriangleQuadraturePoint>& rule, double w) {
  rule.push_back({Real3{{1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}}, w});
}

void AddOrbit3(std::vector<TriangleQuadraturePoint>& rule, double a, double w) {
  const double b = 0.5 * (1.0 - a);
  rule.push_back({Real3{{a, b, b}}, w});
  rule.push_back({Real3{{b, a, b}}, w});
  rule.push_back({Real3{{b, b, a}}, w});
}

void AddOrbit6(std::vector<TriangleQuadraturePoint>& rule, double a, double b, double w) {
  const double c = 1.0 - a - b;
  for (const Real3& p : {Real3{{a, b, c}}, Real3{{a, c, b}}, Real3{{b, a, c}}, Real3{{b, c, a}}, Real3{{c, a, b}},
                         Real3{{c, b, a}}}) {
    rule.push_back({p, w});
  }
}

}  // namespace

std::vector<TriangleQuadraturePoint> TriangleQuadrature(ActorBoundaryElementType type) {
  std::vector<TriangleQuadraturePoint> rule;
  switch (type) {
    case ActorBoundaryElementType::P1Q1:  // degree 1
      AddCentroid(rule, 1.0);
      break;
    case ActorBoundaryElementType::P1Q3:  // degree 2
      AddOrbit3(rule, 2.0 / 3.0, 1.0 / 3.0);
      break;
    case ActorBoundaryElementType::P1Q6:  // degree 4
      AddOrbit3(rule, 0.108103018168070, 0.223381589678011);
      AddOrbit3(rule, 0.816847572980459, 0.109951743655322);
      break;
    case ActorBoundaryElementType::EXPERIMENTAL_P1Q7:  // degree 5
      AddCentroid(rule, 0.225);
      AddOrbit3(rule, 0.059715871789770, 0.132394152788506);
      AddOrbit3(rule, 0.797426985353087, 0.125939180544827);
      break;
    case ActorBoundaryElementType::EXPERIMENTAL_P1Q12:  // degree 6
      AddOrbit3(rule, 0.501426509658179, 0.116786275726379);
      AddOrbit3(rule, 0.873821971016996, 0.050844906370207);
      AddOrbit6(rule, 0.053145049844817, 0.310352451033784, 0.082851075618374);
      break;
    case ActorBoundaryElementType::EXPERIMENTAL_P1Q16:  // degree 8
      AddCentroid(rule, 0.144315607677787);
      AddOrbit3(rule, 0.081414823414554, 0.095091634267285);
      AddOrbit3(rule, 0.658861384496480, 0.103217370534718);
      AddOrbit3(rule, 0.898905543365938, 0.032458497623198);
      AddOrbit6(rule, 0.008394777409958, 0.263112829634638, 0.027230314174435);
      break;
    default: break;
  }
  return rule;
}

std::vector<TriangleQuadraturePoint> TriangleContactRule(ActorBoundaryElementType type) {
  const std::vector<TriangleQuadraturePoint> rule = TriangleQuadrature(type);
  if (rule.empty()) return rule;
  // Corners of weight v and the rule's points q_i scaled about the centroid c by s: the weights add
  // up to 1 and the mean stays c; the second moments about c are those of the triangle when
  // (1 - 3 v) s^2 + 12 v = 1, since the corners' second moment is four times the triangle's.
  const double v = rule.size() == 1 ? 1.0 / 12.0 : 1.0 / 24.0;
  const double s = std::sqrt((1.0 - 12.0 * v) / (1.0 - 3.0 * v));
  const Real3 c{{1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}};
  std::vector<TriangleQuadraturePoint> out = {
      {Real3{{1.0, 0.0, 0.0}}, v}, {Real3{{0.0, 1.0, 0.0}}, v}, {Real3{{0.0, 0.0, 1.0}}, v}};
  for (const TriangleQuadraturePoint& q : rule) out.push_back({c + (q.barycentric - c) * s, q.weight * (1.0 - 3.0 * v)});
  return out;
}

int TriangleSubdivision(double edge, double diagonal) {
  constexpr int kMaxParts = 8;
  if (!(edge > 0.0) || !(diagonal > 0.0)) return 1;
  return int(std::clamp(std::ceil(edge / (0.5 * diagonal) - 1e-9), 1.0, double(kMaxParts)));
}

std::shared_ptr<const BoundarySamples> MakeBoundarySamples(const Shape& shape, ActorBoundaryElementType type,
                                                           double density, BoundarySubsamplingStrategy strategy) {
  auto out = std::make_shared<BoundarySamples>();
  out->neighbourBegin.push_back(0);
  if (!(density > 0.0)) return out;
  if (shape.GetType() == ShapeType::eSphere) {
    out->points.push_back(kZero3);
    out->normals.push_back(kZero3);
    out->weights.push_back(shape.GetSurfaceArea());
    out->elements.push_back(-1);
    out->parametric.push_back(kZero3);
    out->radius = shape.GetRadius();
    out->neighbourBegin.assign(2, 0);
    return out;
  }
  const Span<const Real3> vertices = shape.GetBoundaryVertices();
  const Span<const int32_t> triangles = shape.GetBoundaryTriangles();
  const size_t numTriangles = triangles.size / 3;
  std::vector<double> area(numTriangles);
  std::vector<Real3> normal(numTriangles);
  double total = 0.0;
  for (size_t t = 0; t < numTriangles; ++t) {
    const Real3& a = vertices[size_t(triangles[3 * t])];
    const Real3 n = Cross(vertices[size_t(triangles[3 * t + 1])] - a, vertices[size_t(triangles[3 * t + 2])] - a);
    area[t] = 0.5 * Length(n);
    normal[t] = area[t] > 0.0 ? Normalize(n) : kZero3;
    total += area[t];
  }
  // The triangles kept: all of them, every (1/density)-th index, or those a systematic sample of
  // the cumulative area hits (points half a stride into each stride of total / (density * count)),
  // so that a triangle's chance grows with its area and one longer than the stride is always kept.
  std::vector<char> keep(numTriangles, 1);
  if (density < 1.0) {
    const double stride = total / (density * double(numTriangles));
    double below = 0.0;
    for (size_t t = 0; t < numTriangles; ++t) {
      if (strategy == BoundarySubsamplingStrategy::AREA_PROPORTIONAL) {
        keep[t] = std::floor((below + area[t]) / stride + 0.5) > std::floor(below / stride + 0.5);
        below += area[t];
      } else {
        keep[t] = std::floor(double(t + 1) * density) > std::floor(double(t) * density);
      }
    }
  }
  double kept = 0.0;
  for (size_t t = 0; t < numTriangles; ++t) kept += keep[t] ? area[t] : 0.0;
  if (!(kept > 0.0)) return out;
  const double scale = total / kept;
  const std::vector<TriangleQuadraturePoint> rule = TriangleContactRule(type);
  if (rule.empty()) return out;
  const Real3 diagonal = shape.GetBoundsHalfExtents() * 2.0;
  const double size = Length(diagonal);

  // The triangles at each vertex, vertices welded by position (a mesh may repeat its vertices).
  std::map<std::array<double, 3>, int32_t> weld;
  std::vector<int32_t> welded(vertices.size);
  for (size_t i = 0; i < vertices.size; ++i) {
    const Real3& p = vertices[i];
    welded[i] = weld.emplace(std::array<double, 3>{p[0], p[1], p[2]}, int32_t(weld.size())).first->second;
  }
  std::vector<std::vector<int32_t>> around(weld.size());
  for (size_t t = 0; t < numTriangles; ++t) {
    if (!(area[t] > 0.0)) continue;
    for (int i = 0; i < 3; ++i) {
      std::vector<int32_t>& list = around[size_t(welded[size_t(triangles[3 * t + i])])];
      if (list.empty() || list.back() != int32_t(t)) list.push_back(int32_t(t));
    }
  }
  // Appends the normals of the faces other than t at an angle to it that hold all of `corners`
  // (one welded vertex: a corner; two: an edge).
  auto addNeighbours = [&](size_t t, std::initializer_list<int32_t> corners) {
    for (int32_t other : around[size_t(*corners.begin())]) {
      if (size_t(other) == t || !(Dot(normal[size_t(other)], normal[t]) < 1.0 - 1e-9)) continue;
      bool holds = true;
      for (int32_t c : corners) {
        const std::vector<int32_t>& list = around[size_t(c)];
        holds = holds && std::find(list.begin(), list.end(), other) != list.end();
      }
      if (holds) out->neighbourNormals.push_back(normal[size_t(other)]);
    }
  };
  auto push = [&](const Real3& point, size_t t, double weight, const Real3& barycentric) {
    out->points.push_back(point);
    out->normals.push_back(normal[t]);
    out->weights.push_back(weight);
    out->elements.push_back(int32_t(t));
    out->parametric.push_back(barycentric);
  };

  std::vector<double> nodeWeight;
  for (size_t t = 0; t < numTriangles; ++t) {
    if (!keep[t] || !(area[t] > 0.0)) continue;
    const int32_t ia = triangles[3 * t], ib = triangles[3 * t + 1], ic = triangles[3 * t + 2];
    const Real3 corner[3] = {vertices[size_t(ia)], vertices[size_t(ib)], vertices[size_t(ic)]};
    const int32_t weldedCorner[3] = {welded[size_t(ia)], welded[size_t(ib)], welded[size_t(ic)]};
    const double longest = std::max({Length(corner[1] - corner[0]), Length(corner[2] - corner[1]),
                                     Length(corner[0] - corner[2])});
    const int m = TriangleSubdivision(longest, size);
    const double small = area[t] * scale / double(m * m);
    // The small triangles' corners are the nodes (i, j, m - i - j) of the triangle's grid, node
    // (i, j) at index i (2 m + 3 - i) / 2 + j; each adds its corner weight there.
    auto node = [m](int i, int j) { return size_t(i * (2 * m + 3 - i) / 2 + j); };
    auto at = [&](const Real3& b) { return corner[0] * b[0] + corner[1] * b[1] + corner[2] * b[2]; };
    nodeWeight.assign(size_t((m + 1) * (m + 2) / 2), 0.0);
    std::vector<TriangleQuadraturePoint> inner;
    for (int i = 0; i < m; ++i) {
      for (int j = 0; i + j < m; ++j) {
        // The upward small triangle at (i, j) and, where it fits, the downward one beside it.
        const std::array<int, 2> up[3] = {{i + 1, j}, {i, j + 1}, {i, j}};
        const std::array<int, 2> down[3] = {{i, j + 1}, {i + 1, j}, {i + 1, j + 1}};
        for (const auto* small3 : {up, i + j + 1 < m ? down : nullptr}) {
          if (small3 == nullptr) continue;
          Real3 b[3];
          for (int c = 0; c < 3; ++c) {
            b[c] = Real3{{double(small3[c][0]) / m, double(small3[c][1]) / m,
                          double(m - small3[c][0] - small3[c][1]) / m}};
          }
          for (size_t q = 0; q < rule.size(); ++q) {
            if (q < 3) {
              nodeWeight[node(small3[q][0], small3[q][1])] += rule[q].weight * small;
            } else {
              const Real3& l = rule[q].barycentric;
              inner.push_back({b[0] * l[0] + b[1] * l[1] + b[2] * l[2], rule[q].weight * small});
            }
          }
        }
      }
    }
    // The nodes (with the faces at an angle on the triangle's edges and corners), then the inner points.
    for (int i = 0; i <= m; ++i) {
      for (int j = 0; i + j <= m; ++j) {
        const int k = m - i - j;
        const Real3 b{{double(i) / m, double(j) / m, double(k) / m}};
        push(at(b), t, nodeWeight[node(i, j)], b);
        if (i == m || j == m || k == m) {
          addNeighbours(t, {weldedCorner[i == m ? 0 : j == m ? 1 : 2]});
        } else if (i == 0 || j == 0 || k == 0) {
          addNeighbours(t, {weldedCorner[i == 0 ? 1 : 0], weldedCorner[k == 0 ? 1 : 2]});
        }
        out->neighbourBegin.push_back(uint32_t(out->neighbourNormals.size()));
      }
    }
    for (const TriangleQuadraturePoint& q : inner) {
      push(at(q.barycentric), t, q.weight, q.barycentric);
      out->neighbourBegin.push_back(uint32_t(out->neighbourNormals.size()));
    }
  }
  return out;
}

}  // namespace kelvo::physics
