#include "collision/boundary_samples.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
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

// The barycentric coordinates of p (in the triangle's plane) in the triangle abc.
Real3 TriangleBarycentric(const Real3& p, const Real3& a, const Real3& b, const Real3& c) {
  const Real3 e0 = b - a, e1 = c - a, d = p - a;
  const double d00 = Dot(e0, e0), d01 = Dot(e0, e1), d11 = Dot(e1, e1), d20 = Dot(d, e0), d21 = Dot(d, e1);
  const double det = d00 * d11 - d01 * d01;
  const double v = (d11 * d20 - d01 * d21) / det, w = (d00 * d21 - d01 * d20) / det;
  return Real3{{1.0 - v - w, v, w}};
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
  // Corners of weight v drawn in towards the centroid c by kCornerInset, and the rule's points q_i
  // scaled about c by s: the weights add up to 1 and the mean stays c; the second moments about c
  // are those of the triangle when (1 - 3 v) s^2 + 12 v (1 - kCornerInset)^2 = 1, since the
  // corners' second moment is four times the triangle's. The one-point rule becomes the corners
  // and centroid (s = 0: v = 1 / (12 (1 - kCornerInset)^2)); the others take v = 1/20, the corner
  // weight of the seven-point rule of degree 3, which puts the mean distance from the centre of a
  // rectangle split into two triangles within 0.3 % of the exact one (1/24 gives 1 to 2 %).
  const double t = 1.0 - kCornerInset;
  const double v = rule.size() == 1 ? 1.0 / (12.0 * t * t) : 1.0 / 20.0;
  const double s = std::sqrt(std::max(0.0, 1.0 - 12.0 * v * t * t) / (1.0 - 3.0 * v));
  const Real3 c{{1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}};
  std::vector<TriangleQuadraturePoint> out;
  for (int i = 0; i < 3; ++i) {
    Real3 corner = kZero3;
    corner[size_t(i)] = 1.0;
    out.push_back({c + (corner - c) * t, v});
  }
  for (const TriangleQuadraturePoint& q : rule) out.push_back({c + (q.barycentric - c) * s, q.weight * (1.0 - 3.0 * v)});
  return out;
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
  return MakeSurfaceSamples(shape.GetBoundaryVertices(), shape.GetBoundaryTriangles(), type, density, strategy);
}

std::shared_ptr<const BoundarySamples> MakeNodeSamples(const Shape& shape) {
  if (shape.GetType() == ShapeType::eSphere || shape.IsPlane()) {
    return MakeBoundarySamples(shape, ActorBoundaryElementType::DEFAULT, shape.IsPlane() ? 0.0 : 1.0,
                               BoundarySubsamplingStrategy::UNIFORM_PROBABILITY);
  }
  auto out = std::make_shared<BoundarySamples>();
  const Span<const Real3> vertices = shape.GetBoundaryVertices();
  const Span<const int32_t> triangles = shape.GetBoundaryTriangles();
  std::vector<double> area(vertices.size, 0.0);
  for (size_t f = 0; f + 2 < triangles.size; f += 3) {
    const Real3& a = vertices[size_t(triangles[f])];
    const Real3& b = vertices[size_t(triangles[f + 1])];
    const Real3& c = vertices[size_t(triangles[f + 2])];
    const double third = Length(Cross(b - a, c - a)) / 6.0;
    for (size_t k = 0; k < 3; ++k) area[size_t(triangles[f + k])] += third;
  }
  out->atNodes = true;
  out->points.assign(vertices.begin(), vertices.end());
  out->normals.assign(vertices.size, kZero3);
  out->weights = std::move(area);
  out->elements.assign(vertices.size, -1);
  out->parametric.assign(vertices.size, kZero3);
  out->neighbourBegin.assign(vertices.size + 1, 0);
  return out;
}

std::shared_ptr<const BoundarySamples> MakeSurfaceSamples(Span<const Real3> vertices, Span<const int32_t> triangles,
                                                          ActorBoundaryElementType type, double density,
                                                          BoundarySubsamplingStrategy strategy) {
  auto out = std::make_shared<BoundarySamples>();
  out->neighbourBegin.push_back(0);
  if (!(density > 0.0)) return out;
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
  // Appends the normals of the faces at an angle to triangle t that meet at a welded vertex, each once.
  auto addNeighbours = [&](size_t t, int32_t vertex) {
    const size_t first = out->neighbourNormals.size();
    for (int32_t other : around[size_t(vertex)]) {
      const Real3& n = normal[size_t(other)];
      if (!(Dot(n, normal[t]) < 1.0 - 1e-9)) continue;
      const auto listed = out->neighbourNormals.begin() + std::ptrdiff_t(first);
      if (std::none_of(listed, out->neighbourNormals.end(), [&](const Real3& m) { return Dot(m, n) >= 1.0 - 1e-9; })) {
        out->neighbourNormals.push_back(n);
      }
    }
  };
  auto push = [&](const Real3& point, size_t t, double weight, const Real3& barycentric) {
    out->points.push_back(point);
    out->normals.push_back(normal[t]);
    out->weights.push_back(weight);
    out->elements.push_back(int32_t(t));
    out->parametric.push_back(barycentric);
  };
  auto triangleCorner = [&](size_t t, int i) { return vertices[size_t(triangles[3 * t + size_t(i)])]; };

  // The corners the coplanar triangles of a face share are one sample each: the triangles' corner
  // samples there (same welded vertex, same normal) merge into one of their summed weight at their
  // weighted mean, which keeps the force and moment of any pressure linear in the position (a flat
  // face's) and moves the second moments by the inset's square at most. The merged sample lies in
  // the member triangle it is assigned to (barycentric coordinates of the mean); a group whose mean
  // lies in none of them keeps its samples apart.
  struct Corner {
    size_t triangle;
    int corner;
  };
  struct SharedCorner {
    Real3 normal;
    std::vector<Corner> members;
    Real3 point = kZero3;
    double weight = 0.0;
    size_t element = 0;
    Real3 barycentric = kZero3;
    bool merged = false;
  };
  std::vector<SharedCorner> shared;
  std::vector<std::vector<uint32_t>> sharedAt(weld.size());  // the groups at each welded vertex
  std::vector<uint32_t> groupOf(3 * numTriangles, 0);
  for (size_t t = 0; t < numTriangles; ++t) {
    if (!keep[t] || !(area[t] > 0.0)) continue;
    for (int i = 0; i < 3; ++i) {
      std::vector<uint32_t>& here = sharedAt[size_t(welded[size_t(triangles[3 * t + size_t(i)])])];
      const auto same = std::find_if(here.begin(), here.end(), [&](uint32_t g) {
        return Dot(shared[g].normal, normal[t]) >= 1.0 - 1e-9;
      });
      uint32_t g = same != here.end() ? *same : uint32_t(shared.size());
      if (same == here.end()) {
        shared.push_back(SharedCorner{normal[t], {}});
        here.push_back(g);
      }
      const Real3& b = rule[size_t(i)].barycentric;
      const double w = rule[size_t(i)].weight * area[t] * scale;
      shared[g].members.push_back(Corner{t, i});
      shared[g].point = shared[g].point + (triangleCorner(t, 0) * b[0] + triangleCorner(t, 1) * b[1] +
                                           triangleCorner(t, 2) * b[2]) * w;
      shared[g].weight += w;
      groupOf[3 * t + size_t(i)] = g;
    }
  }
  for (SharedCorner& g : shared) {
    if (g.members.size() < 2) continue;
    g.point = g.point / g.weight;
    double best = -std::numeric_limits<double>::infinity();
    for (const Corner& m : g.members) {
      const Real3 b = TriangleBarycentric(g.point, triangleCorner(m.triangle, 0), triangleCorner(m.triangle, 1),
                                          triangleCorner(m.triangle, 2));
      const double least = std::min({b[0], b[1], b[2]});
      if (least > best) {
        best = least;
        g.element = m.triangle;
        g.barycentric = b;
      }
    }
    g.merged = best >= -1e-12;
    if (g.merged) {
      for (size_t k = 0; k < 3; ++k) g.barycentric[k] = std::max(g.barycentric[k], 0.0);
      g.barycentric = g.barycentric / (g.barycentric[0] + g.barycentric[1] + g.barycentric[2]);
    }
  }

  for (size_t t = 0; t < numTriangles; ++t) {
    if (!keep[t] || !(area[t] > 0.0)) continue;
    for (size_t q = 0; q < rule.size(); ++q) {
      const Real3& b = rule[q].barycentric;
      if (q < 3) {
        const SharedCorner& g = shared[groupOf[3 * t + q]];
        if (g.merged) {
          const Corner& first = g.members.front();
          if (first.triangle != t || first.corner != int(q)) continue;  // (merged into an earlier sample)
          push(g.point, g.element, g.weight, g.barycentric);
        } else {
          push(triangleCorner(t, 0) * b[0] + triangleCorner(t, 1) * b[1] + triangleCorner(t, 2) * b[2], t,
               rule[q].weight * area[t] * scale, b);
        }
        addNeighbours(t, welded[size_t(triangles[3 * t + q])]);
      } else {
        push(triangleCorner(t, 0) * b[0] + triangleCorner(t, 1) * b[1] + triangleCorner(t, 2) * b[2], t,
             rule[q].weight * area[t] * scale, b);
      }
      out->neighbourBegin.push_back(uint32_t(out->neighbourNormals.size()));
    }
  }
  return out;
}

bool ValidBoundarySampling(const BoundarySampling& sampling, Error& error) {
  if (!(int(sampling.elementType) >= 0 && sampling.elementType < ActorBoundaryElementType::COUNT) ||
      !(int(sampling.strategy) >= 0 && sampling.strategy < BoundarySubsamplingStrategy::COUNT)) {
    KELVO_SET_ERROR(error, "The boundary element type or subsampling strategy is not valid.");
    return false;
  }
  if (!(sampling.density >= 0.0 && sampling.density <= 1.0)) {
    KELVO_SET_ERROR(error, "The boundary subsampling density must lie in [0, 1].");
    return false;
  }
  return true;
}

}  // namespace kelvo::physics
