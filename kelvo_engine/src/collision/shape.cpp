/*
 * Validates and builds the collision shapes, working out their mass, surface area, bounds and
 * boundary triangles at creation, and answers signed distance and curvature queries from what was
 * stored. The mesh factories check the flat arrays first, then sum tetrahedra about the bounds
 * centre in a MomentAccumulator, and hand the vertices, faces and distance field to the shape
 * last. Rejected input sets the error and returns null. Queries switch on the shape type: sphere,
 * box and plane have closed forms, while the other types ask their distance field or, without one,
 * fall back to the box of their bounds.
 */
#include "collision/shape.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "collision/box_distance.h"

namespace kelvo::physics {

// ---------------------------------------------------------------------------------------------
// Volume integrals
// ---------------------------------------------------------------------------------------------

// For a tetrahedron with vertices v0..v3 and signed volume V:
//   integral of x dV     = V (v0 + v1 + v2 + v3) / 4
//   integral of x x^T dV = V / 20 (sum_i v_i v_i^T + s s^T), s = v0 + v1 + v2 + v3.
void MomentAccumulator::AddTetrahedron(const Real3& a, const Real3& b, const Real3& c, const Real3& d) {
  // The sign follows the vertex order: the origin and the unit points on x, y, z in that order
  // give 1/6, and swapping two of them gives -1/6. Closed meshes rely on this, because the parts
  // their tetrahedra cover outside the solid must cancel.
  const double v = Dot(b - a, Cross(c - a, d - a)) / 6.0;
  const Real3 s = a + b + c + d;
  _volume += v;
  _first += s * (v / 4.0);
  // `s` is the sum of the vertices, not their mean. For the unit corner tetrahedron the xx entry
  // of `sum` is 1 + 1 = 2, so the second moment gains (1/6) / 20 * 2 = 1/60.
  const Mat3 sum = Mat3::Outer(a, a) + Mat3::Outer(b, b) + Mat3::Outer(c, c) + Mat3::Outer(d, d) + Mat3::Outer(s, s);
  _second = _second + sum * (v / 20.0);
}

UnitMassProperties MomentAccumulator::Finish(const Real3& origin) const {
  UnitMassProperties m;
  m.volume = _volume;
  // Divides by the volume, so the accumulated volume must not be zero here.
  const Real3 com = _first / _volume;
  // Second moment about the centre of mass, then the inertia tensor tr(C) E - C.
  const Mat3 c = _second - Mat3::Outer(com, com) * _volume;
  // Each diagonal entry becomes the sum of the other two moments: a diagonal C of (1, 2, 3) gives
  // the inertia (5, 4, 3).
  m.inertia = Mat3::Identity() * c.Trace() - c;
  // Only the centre of mass is shifted back by `origin`; the volume and the inertia about the
  // centre of mass do not depend on where the points were measured from.
  m.centerOfMass = com + origin;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Distances
// ---------------------------------------------------------------------------------------------

double BoxSignedDistance(const Real3& h, const Real3& p, Real3& gradient) { return BoxDistance(h, p, gradient); }

Mat3 BoxSignedDistanceHessian(const Real3& h, const Real3& p) {
  Real3 gradient;
  const double d = BoxSignedDistance(h, p, gradient);
  Mat3 m;
  // Inside the box and on its surface the Hessian is left zero, which also keeps the division by
  // `d` below away from zero. The negated test sends a NaN distance the same way.
  if (!(d > 0.0)) return m;
  for (int i = 0; i < 3; ++i) {
    if (!(std::fabs(p[i]) > h[i])) continue;
    for (int j = 0; j < 3; ++j) {
      // With h = (1, 1, 1) and p = (4, 5, 0) the excess is (3, 4), d = 5 and the gradient (0.6,
      // 0.8, 0), so m(0, 0) = 0.64 / 5 = 0.128 and m(0, 1) = -0.48 / 5 = -0.096. Beyond a single
      // face the gradient is 1 or -1 on that axis and the entry vanishes, as the level set is flat
      // there.
      if (std::fabs(p[j]) > h[j]) m(i, j) = ((i == j ? 1.0 : 0.0) - gradient[i] * gradient[j]) / d;
    }
  }
  return m;
}

Mat3 Shape::SignedDistanceHessian(const Real3& p) const {
  switch (_type) {
    case ShapeType::eSphere: {
      const double len = Length(p);
      // The centre has no outward direction, so no curvature is given there.
      if (!(len > 0.0)) return Mat3{};
      const Real3 n = p / len;
      Mat3 m = Mat3::Identity();
      // Row i of (E - n n^T) / len. The radius plays no part: a point at distance 2 along x has
      // the diagonal (0, 0.5, 0.5), whatever the sphere's size.
      for (int i = 0; i < 3; ++i) m.r[i] = (m.r[i] - n * n[i]) * (1.0 / len);
      return m;
    }
    case ShapeType::eBox:
      return BoxSignedDistanceHessian(_halfExtents, p);
    case ShapeType::ePlane:
      return Mat3{};
    case ShapeType::eTriangleMesh:
    case ShapeType::eTetMesh:
    case ShapeType::eField:
      break;
  }
  if (!_distance) return BoxSignedDistanceHessian(_boundsHalf, p - _boundsCenter);
  // The first term grows with the shape and stays above zero, so a field that reports step 0 still
  // gets a usable divisor. With bounds of half diagonal 1 it is 2e-6, and a field that reports
  // 0.05 overrides it.
  const double step = std::max(1e-6 * (1.0 + Length(_boundsHalf)), _distance->HessianStep());
  Mat3 m;
  for (int j = 0; j < 3; ++j) {
    Real3 plus = p, minus = p, gPlus, gMinus;
    plus[j] += step;
    minus[j] -= step;
    _distance->Evaluate(plus, gPlus);
    _distance->Evaluate(minus, gMinus);
    // Column j holds the change of the gradient along axis j, so a full Hessian costs six
    // evaluations of the field.
    for (int i = 0; i < 3; ++i) m(i, j) = (gPlus[i] - gMinus[i]) / (2.0 * step);
  }
  // Symmetric, as a Hessian is.
  for (int i = 0; i < 3; ++i) {
    // Differences of a sampled gradient need not agree across the diagonal; 0.2 and 0.4 both
    // become 0.3.
    for (int j = i + 1; j < 3; ++j) m(i, j) = m(j, i) = 0.5 * (m(i, j) + m(j, i));
  }
  return m;
}

double Shape::SolidSignedDistance(const Real3& p, Real3& gradient) const {
  switch (_type) {
    case ShapeType::eSphere: {
      const double len = Length(p);
      // At the centre every direction is equally near, so a fixed unit vector stands in: the
      // caller still gets a unit gradient, with distance -radius.
      gradient = len > 0.0 ? p / len : Real3{{0.0, 1.0, 0.0}};
      return len - _radius;
    }
    case ShapeType::eBox:
      return BoxSignedDistance(_halfExtents, p, gradient);
    case ShapeType::ePlane:
      gradient = _planeNormal;
      return Dot(_planeNormal, p) - _planeOffset;
    case ShapeType::eTriangleMesh:
    case ShapeType::eTetMesh:
    case ShapeType::eField:
      if (_distance) return _distance->Evaluate(p, gradient);
      // Moving the point into the box's centred frame is a pure translation, so the gradient needs
      // no change on the way back.
      return BoxSignedDistance(_boundsHalf, p - _boundsCenter, gradient);
  }
  // Reached only by a type value outside the enumerators, since each case above returns. An
  // infinite distance reads as out of reach of everything.
  gradient = Real3{{0.0, 1.0, 0.0}};
  return std::numeric_limits<double>::infinity();
}

// ---------------------------------------------------------------------------------------------
// Analytic shapes
// ---------------------------------------------------------------------------------------------

namespace {

// Diagonal box inertia per unit density about its centre.
Mat3 BoxUnitInertia(const Real3& h) {
  // `m` is the mass at density 1. The divisor is 3 rather than the familiar 12 because `h` holds
  // half edges: h = (1, 2, 3) gives m = 48 and a first entry of 16 * (4 + 9) = 208.
  const double m = 8.0 * h[0] * h[1] * h[2];
  const double x2 = h[0] * h[0], y2 = h[1] * h[1], z2 = h[2] * h[2];
  return Mat3::Diagonal(m / 3.0 * (y2 + z2), m / 3.0 * (x2 + z2), m / 3.0 * (x2 + y2));
}
}  // namespace

std::shared_ptr<const Shape> Shape::CreateSphere(double radius, Error& error) {
  if (!IsPositiveFinite(radius)) {
    KELVO_SET_ERROR(error, "The sphere radius must be positive and finite.");
    return nullptr;
  }
  // The constructor is public so that make_shared can reach it, but Token is private to Shape, so
  // outside code has to go through the factories.
  auto s = std::make_shared<Shape>(Token{});
  s->_type = ShapeType::eSphere;
  s->_radius = radius;
  const double volume = 4.0 / 3.0 * std::numbers::pi * radius * radius * radius;
  // A solid ball's inertia, 2/5 m r^2, with the volume as the mass at density 1. The centre of
  // mass and bounds centre keep their zero defaults.
  const double i = 0.4 * volume * radius * radius;
  s->_mass.volume = volume;
  s->_mass.inertia = Mat3::Diagonal(i, i, i);
  s->_surfaceArea = 4.0 * std::numbers::pi * radius * radius;
  s->_boundsHalf = Real3{{radius, radius, radius}};
  return s;
}

std::shared_ptr<const Shape> Shape::CreateBox(const Real3& h, Error& error) {
  if (!IsPositiveFinite(h[0]) || !IsPositiveFinite(h[1]) || !IsPositiveFinite(h[2])) {
    KELVO_SET_ERROR(error, "The box half extents must be positive and finite.");
    return nullptr;
  }
  auto s = std::make_shared<Shape>(Token{});
  s->_type = ShapeType::eBox;
  s->_halfExtents = h;
  s->_mass.volume = 8.0 * h[0] * h[1] * h[2];
  s->_mass.inertia = BoxUnitInertia(h);
  for (int i = 0; i < 8; ++i) {
    // Bit k of the corner index picks the positive side of axis k: corner 5 (binary 101) is (h0,
    // -h1, h2). The face loop below builds its indices from this numbering.
    s->_boundaryVertices.push_back(Real3{{(i & 1) ? h[0] : -h[0], (i & 2) ? h[1] : -h[1], (i & 4) ? h[2] : -h[2]}});
  }
  s->_surfaceArea = 8.0 * (h[0] * h[1] + h[1] * h[2] + h[0] * h[2]);
  // The boundary: the corners (index bits x, y, z) and two outward triangles per face.
  for (int axis = 0; axis < 3; ++axis) {
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    for (int side = 0; side < 2; ++side) {
      // The corner of this face with its u and v bits clear. For axis 1, side 1 it is 2, and the
      // ring below becomes 2, 6, 7, 3.
      const int base = side << axis;
      // Corners around the face in the (u, v) plane; counter-clockwise seen from outside on the
      // positive side (u x v = axis), so the negative side takes them in reverse.
      int quad[4] = {base, base | (1 << u), base | (1 << u) | (1 << v), base | (1 << v)};
      // Swapping the second and fourth corners reverses the ring but keeps its start, so the split
      // into two triangles below serves both sides.
      if (side == 0) std::swap(quad[1], quad[3]);
      s->_boundaryTriangles.insert(s->_boundaryTriangles.end(), {quad[0], quad[1], quad[2], quad[0], quad[2], quad[3]});
    }
  }
  s->_boundsHalf = h;
  return s;
}

std::shared_ptr<const Shape> Shape::CreatePlane(const Real3& normal, double offset, Error& error) {
  if (!IsFinite(normal) || !std::isfinite(offset) || Length(normal) == 0.0) {
    KELVO_SET_ERROR(error, "The plane needs a finite non-zero normal and a finite offset.");
    return nullptr;
  }
  auto s = std::make_shared<Shape>(Token{});
  s->_type = ShapeType::ePlane;
  s->_planeNormal = Normalize(normal);
  // The offset is not rescaled with the normal; it is measured along the unit normal. Normal (0,
  // 2, 0) with offset 3 is the plane y = 3.
  s->_planeOffset = offset;
  const double inf = std::numeric_limits<double>::infinity();
  s->_boundsHalf = Real3{{inf, inf, inf}};
  return s;
}

// ---------------------------------------------------------------------------------------------
// Meshes
// ---------------------------------------------------------------------------------------------

namespace {

// Reads xyz triples, refusing a length that is not a multiple of three or a non-finite value.
bool ReadVertices(Span<const double> flat, std::vector<Real3>& out, Error& error) {
  if (flat.size == 0 || flat.size % 3 != 0) {
    KELVO_SET_ERROR(error, "The vertex array must hold a positive multiple of three coordinates.");
    return false;
  }
  // Elements refer to vertices by int32_t, so the count must fit that type.
  if (flat.size / 3 > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    KELVO_SET_ERROR(error, "The mesh has too many vertices.");
    return false;
  }
  out.resize(flat.size / 3);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = Real3{{flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]}};
    if (!IsFinite(out[i])) {
      KELVO_SET_ERROR(error, "A mesh vertex coordinate is not finite.");
      return false;
    }
  }
  return true;
}

// Checks element index groups: length a positive multiple of `arity`, every index in range, no
// index repeated within an element.
bool CheckElements(Span<const int32_t> indices, size_t arity, size_t numVertices, Error& error) {
  if (indices.size == 0 || indices.size % arity != 0) {
    KELVO_SET_ERROR(error, "The element index array length must be a positive multiple of the element size.");
    return false;
  }
  for (size_t e = 0; e < indices.size; e += arity) {
    for (size_t i = 0; i < arity; ++i) {
      const int32_t v = indices[e + i];
      // The negative test comes first, so the cast to size_t only sees values it keeps unchanged.
      if (v < 0 || static_cast<size_t>(v) >= numVertices) {
        KELVO_SET_ERROR(error, "A mesh element refers to a vertex index out of range.");
        return false;
      }
      // Comparing with the earlier indices of the same element covers each pair once. A repeated
      // vertex would make a triangle without area or a tetrahedron without volume.
      for (size_t j = 0; j < i; ++j) {
        if (indices[e + j] == v) {
          KELVO_SET_ERROR(error, "A mesh element repeats a vertex index.");
          return false;
        }
      }
    }
  }
  return true;
}

// The start vertex takes the high 32 bits, so a to b and b to a get different keys; the direction
// is what the closedness test compares.
uint64_t EdgeKey(uint32_t a, uint32_t b) { return (uint64_t(a) << 32) | b; }

// Every directed edge occurs once and its reverse occurs once: the surface is closed and its
// faces are consistently oriented.
bool IsClosedAndConsistent(Span<const int32_t> triangles) {
  std::vector<uint64_t> edges;
  edges.reserve(triangles.size);
  for (size_t t = 0; t < triangles.size; t += 3) {
    for (int i = 0; i < 3; ++i) {
      edges.push_back(EdgeKey(uint32_t(triangles[t + i]), uint32_t(triangles[t + (i + 1) % 3])));
    }
  }
  std::sort(edges.begin(), edges.end());
  // After sorting, equal neighbours mean that two faces run along an edge in the same direction:
  // they are wound against each other, or more than two faces meet there.
  if (std::adjacent_find(edges.begin(), edges.end()) != edges.end()) return false;
  for (uint64_t e : edges) {
    const uint64_t reverse = EdgeKey(uint32_t(e & 0xffffffffu), uint32_t(e >> 32));
    // An edge without its reverse borders a hole. Passing both tests does not tell outward from
    // inward winding; CreateTriangleMesh settles that by the sign of the volume.
    if (!std::binary_search(edges.begin(), edges.end(), reverse)) return false;
  }
  return true;
}

// Centre of the vertices' bounding box and its half extents.
void Bounds(const std::vector<Real3>& points, Real3& center, Real3& half) {
  // Starts from the first point, so `points` must not be empty; ReadVertices has refused an empty
  // array before either mesh factory gets here.
  Real3 lo = points[0], hi = points[0];
  for (const Real3& p : points) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  center = (lo + hi) * 0.5;
  half = (hi - lo) * 0.5;
}

// Total area of the triangles given by index triples.
double TriangleArea(const std::vector<Real3>& vertices, const int32_t* triangles, size_t count) {
  double area = 0.0;
  // `count` is the number of indices, not of triangles. Writing the bound as t + 2 < count avoids
  // unsigned wraparound when it is zero.
  for (size_t t = 0; t + 2 < count; t += 3) {
    const Real3& a = vertices[size_t(triangles[t])];
    area += 0.5 * Length(Cross(vertices[size_t(triangles[t + 1])] - a, vertices[size_t(triangles[t + 2])] - a));
  }
  return area;
}

}  // namespace

std::shared_ptr<const Shape> Shape::CreateTriangleMesh(Span<const double> flatVertices, Span<const int32_t> triangles,
                                                       std::shared_ptr<const SignedDistanceField> distance,
                                                       Error& error) {
  std::vector<Real3> vertices;
  if (!ReadVertices(flatVertices, vertices, error)) return nullptr;
  // Must pass before the closedness test and the volume sum, which step in whole triples and index
  // the vertices unchecked.
  if (!CheckElements(triangles, 3, vertices.size(), error)) return nullptr;
  if (!IsClosedAndConsistent(triangles)) {
    KELVO_SET_ERROR(error, "The triangle mesh is not closed and consistently oriented.");
    return nullptr;
  }
  auto s = std::make_shared<Shape>(Token{});
  s->_type = ShapeType::eTriangleMesh;
  Bounds(vertices, s->_boundsCenter, s->_boundsHalf);
  // Divergence theorem: the solid is the sum of the signed tetrahedra spanned by each face and a
  // reference point (the bounds centre, which keeps the sums well conditioned).
  MomentAccumulator acc;
  const Real3 o = s->_boundsCenter;
  for (size_t t = 0; t < triangles.size; t += 3) {
    // The reference point is the origin of the shifted frame. Faces turned away from it add volume
    // and faces turned towards it subtract, so it need not lie inside the solid.
    acc.AddTetrahedron(kZero3, vertices[size_t(triangles[t])] - o, vertices[size_t(triangles[t + 1])] - o,
                       vertices[size_t(triangles[t + 2])] - o);
  }
  // A consistent mesh wound inward sums to a negative volume and is refused here. The negated
  // comparison also catches NaN, and the test has to come before Finish divides by the volume.
  if (!(acc.Volume() > 0.0) || !std::isfinite(acc.Volume())) {
    KELVO_SET_ERROR(error, "The triangle mesh encloses no volume or its faces point inward.");
    return nullptr;
  }
  s->_mass = acc.Finish(o);
  // The area is taken while `vertices` still holds the points; they are moved into the shape just
  // below.
  s->_surfaceArea = TriangleArea(vertices, triangles.data, triangles.size);
  const std::vector<int32_t> faces(triangles.begin(), triangles.end());
  s->_boundaryVertices = std::move(vertices);
  s->_boundaryTriangles = faces;
  s->_distance = std::move(distance);
  return s;
}

std::shared_ptr<const Shape> Shape::CreateField(std::shared_ptr<const SignedDistanceField> distance,
                                                const Real3& boundsCenter, const Real3& boundsHalf, Error& error) {
  // Zero half extents are accepted here, unlike for a box. The field is required, because this
  // type has no surface of its own.
  if (!distance || !IsFinite(boundsCenter) || !IsFinite(boundsHalf) ||
      !(boundsHalf[0] >= 0.0 && boundsHalf[1] >= 0.0 && boundsHalf[2] >= 0.0)) {
    KELVO_SET_ERROR(error, "A distance-field collider needs a field and finite bounds.");
    return nullptr;
  }
  auto s = std::make_shared<Shape>(Token{});
  s->_type = ShapeType::eField;
  s->_boundsCenter = boundsCenter;
  s->_boundsHalf = boundsHalf;
  s->_distance = std::move(distance);
  return s;
}

std::shared_ptr<const Shape> Shape::CreateTetMesh(Span<const double> flatVertices, Span<const int32_t> tets,
                                                  std::shared_ptr<const SignedDistanceField> distance, Error& error) {
  std::vector<Real3> vertices;
  if (!ReadVertices(flatVertices, vertices, error)) return nullptr;
  if (!CheckElements(tets, 4, vertices.size(), error)) return nullptr;
  auto s = std::make_shared<Shape>(Token{});
  s->_type = ShapeType::eTetMesh;
  Bounds(vertices, s->_boundsCenter, s->_boundsHalf);
  const Real3 o = s->_boundsCenter;
  MomentAccumulator acc;
  // Boundary faces are the faces that belong to one tetrahedron only.
  // A face keys by its sorted vertices and keeps them in outward order too.
  struct Face {
    // Two tetrahedra sharing a face list it in opposite windings, so the sorted `v` identifies it
    // and `outward` keeps the winding for the boundary.
    int32_t v[3];
    int32_t outward[3];
    bool operator<(const Face& f) const { return std::lexicographical_compare(v, v + 3, f.v, f.v + 3); }
    bool operator==(const Face& f) const { return v[0] == f.v[0] && v[1] == f.v[1] && v[2] == f.v[2]; }
  };
  std::vector<Face> faces;
  faces.reserve(tets.size);
  // The faces of a right-handed tetrahedron (a, b, c, d), each counter-clockwise seen from outside.
  static constexpr int kFaces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  for (size_t t = 0; t < tets.size; t += 4) {
    const Real3 a = vertices[size_t(tets[t])] - o, b = vertices[size_t(tets[t + 1])] - o;
    const Real3 c = vertices[size_t(tets[t + 2])] - o, d = vertices[size_t(tets[t + 3])] - o;
    const double det = Dot(b - a, Cross(c - a, d - a));
    // A flat tetrahedron has no orientation to put right. NaN passes the comparison with zero, so
    // the finiteness test is what stops it.
    if (!(det != 0.0) || !std::isfinite(det)) {
      KELVO_SET_ERROR(error, "The tetrahedral mesh has a degenerate tetrahedron.");
      return nullptr;
    }
    // The tetrahedron's vertices in right-handed order.
    int32_t node[4] = {tets[t], tets[t + 1], tets[t + 2], tets[t + 3]};
    if (det > 0.0) {
      acc.AddTetrahedron(a, b, c, d);
    } else {
      // Exchanging b and c turns a left-handed tetrahedron right-handed, so its volume counts as
      // positive. `node` takes the same swap, or kFaces would yield inward faces.
      acc.AddTetrahedron(a, c, b, d);
      std::swap(node[1], node[2]);
    }
    for (const auto& f : kFaces) {
      Face face{{node[f[0]], node[f[1]], node[f[2]]}, {node[f[0]], node[f[1]], node[f[2]]}};
      std::sort(face.v, face.v + 3);
      faces.push_back(face);
    }
  }
  s->_mass = acc.Finish(o);
  // Sorting by `v` brings the copies of a shared face next to each other, which the run search
  // below depends on.
  std::sort(faces.begin(), faces.end());
  std::vector<int32_t> boundary;
  for (size_t i = 0; i < faces.size();) {
    size_t j = i + 1;
    while (j < faces.size() && faces[j] == faces[i]) ++j;
    // Only a run of one is boundary; longer runs are dropped whole. Two tetrahedra sharing a face
    // give 8 entries, of which 6 remain.
    if (j - i == 1) boundary.insert(boundary.end(), faces[i].outward, faces[i].outward + 3);
    i = j;
  }
  s->_surfaceArea = TriangleArea(vertices, boundary.data(), boundary.size());
  // All the mesh's vertices are kept, interior ones included, so the boundary indices stay valid
  // without renumbering. The move has to follow the area sum, which reads them.
  s->_boundaryVertices = std::move(vertices);
  s->_boundaryTriangles = std::move(boundary);
  s->_distance = std::move(distance);
  return s;
}

}  // namespace kelvo::physics
