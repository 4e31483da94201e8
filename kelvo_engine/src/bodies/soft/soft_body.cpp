/*
 * Builds a tetrahedral soft body from its description, then answers for its surface samples,
 * elastic energy, material changes, boundary conditions and captured state. Creation runs in an
 * order where later steps read earlier results: element rests and materials, node masses, boundary
 * triangles, contact samples on those triangles, and the surface collider last. The material
 * setters and the boundary-condition call finish their checks before they write to the body, so a
 * rejected call leaves it as it was. Held nodes are derived data: after a change to the entries,
 * the flags, positions and velocities of held nodes are set again from what the entries now say.
 */
#include "bodies/soft/soft_body.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <Eigen/Geometry>

#include "energies/materials/element_material.h"
#include "energies/materials/soft_elements.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "solver/physics_math.h"

namespace kelvo::physics {

namespace {

// Boundary triangles: the element faces no other element shares.
void FindSurface(SoftBody& body) {
  // Keyed by the sorted node triple, so two elements that wind a common face differently meet at
  // one entry. The value holds how many elements have the face and the winding first seen. The map
  // is ordered, so the triangles come out sorted by node indices, whatever the element order.
  std::map<std::array<int32_t, 3>, std::pair<int, std::array<int32_t, 3>>> faces;
  // Row i is the face opposite node i. With nodes at the origin, x, y and z, row 3 is {0, 2, 1},
  // and y × x = −z points away from node 3.
  static constexpr int kFaces[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
  for (int32_t e = 0; e < body.NumElements(); ++e) {
    const int32_t* t = &body.tets[size_t(e) * 4];
    // The faces above face outward for a positive volume; an inverted element's are turned.
    using Point = Eigen::Map<const materials::Vec3>;
    const double* x = body.positions.data();
    // The triple product is six times the signed volume. Its sign comes from the positions as they
    // are now, so they must still be the rest shape when this runs.
    const bool inverted = (Point(x + 3 * t[1]) - Point(x + 3 * t[0]))
                              .cross(Point(x + 3 * t[2]) - Point(x + 3 * t[0]))
                              .dot(Point(x + 3 * t[3]) - Point(x + 3 * t[0])) < 0.0;
    for (const auto& f : kFaces) {
      std::array<int32_t, 3> face{t[f[0]], t[f[1]], t[f[2]]};
      if (inverted) std::swap(face[1], face[2]);
      std::array<int32_t, 3> key = face;
      std::sort(key.begin(), key.end());
      // An existing entry is left alone and a new one starts at 0; the increment below serves
      // both, so an unshared face ends at exactly 1.
      auto [it, inserted] = faces.try_emplace(key, 0, face);
      ++it->second.first;
    }
  }
  std::vector<uint8_t> onSurface(size_t(body.NumNodes()), 0);
  for (const auto& [key, value] : faces) {
    if (value.first != 1) continue;
    const auto& f = value.second;
    body.surfaceTriangles.insert(body.surfaceTriangles.end(), f.begin(), f.end());
    for (int32_t n : f) onSurface[size_t(n)] = 1;
  }
  // Scanning the flags by index lists each surface node once and in ascending order, though a node
  // usually belongs to several triangles.
  for (int32_t n = 0; n < body.NumNodes(); ++n) {
    if (onSurface[size_t(n)]) body.surfaceNodes.push_back(n);
  }
}

}  // namespace

// Expects a newly constructed `out`: the surface triangles, surface nodes and sample neighbours
// are appended to, not cleared first.
bool MakeSoftBody(const SoftBodyDesc& desc, SoftBody& out, Error& error) {
  if (desc.positions.empty() || desc.positions.size() % 3 != 0 || desc.tets.empty() || desc.tets.size() % 4 != 0) {
    KELVO_SET_ERROR(error, "A soft actor needs a tetrahedral mesh with at least one element.");
    return false;
  }
  if (!desc.hasGravity && !desc.hasInertia && !desc.hasStress) {
    KELVO_SET_ERROR(error, "At least one of has_gravity, has_inertia and has_stress must be enabled.");
    return false;
  }
  if (!materials::CheckSoftMaterialParams(desc.material, error)) return false;
  const int32_t numElements = int32_t(desc.tets.size() / 4);
  if (!materials::ComputeTetRests(Span<const double>(desc.positions.data(), desc.positions.size()),
                                  Span<const int32_t>(desc.tets.data(), desc.tets.size()), out.rest, error)) {
    return false;
  }
  if (!materials::MakeElementMaterials(desc.material, desc.perElement, numElements, out.materials, error)) return false;
  // Positions come before the arrays sized below because NumNodes() is derived from them;
  // Elements() likewise needs the tets, rests and materials in place before the masses are summed.
  out.positions = desc.positions;
  out.restPositions = desc.positions;
  out.velocities.assign(desc.positions.size(), 0.0);
  out.tets = desc.tets;
  out.material = desc.material;
  out.hasGravity = desc.hasGravity;
  out.hasInertia = desc.hasInertia;
  out.hasStress = desc.hasStress;
  out.layer = desc.layer;
  out.contact = desc.contact;
  out.isCollider = desc.isCollider;
  out.fixed.assign(size_t(out.NumNodes()), 0);
  out.nodeMass.assign(size_t(out.NumNodes()), 0.0);
  materials::AccumulateLumpedNodeMasses(out.Elements(), desc.material.density, out.nodeMass.data());
  FindSurface(out);
  BoundarySampling sampling;
  sampling.elementType = desc.boundaryElementType;
  if (!ValidBoundarySampling(sampling, error)) return false;
  std::vector<Real3> rest(size_t(out.NumNodes()));
  for (size_t n = 0; n < rest.size(); ++n) rest[n] = Real3{{desc.positions[3 * n], desc.positions[3 * n + 1], desc.positions[3 * n + 2]}};
  // Sampled once on the rest shape. A sample is kept as a triangle and barycentric coordinates, so
  // it needs no resampling when the nodes move.
  out.samples = MakeSurfaceSamples(Span<const Real3>(rest.data(), rest.size()),
                                   Span<const int32_t>(out.surfaceTriangles.data(), out.surfaceTriangles.size()),
                                   sampling.elementType, 1.0, sampling.strategy);
  // The triangles whose rest normals a corner sample lists as its neighbours', found around the
  // corner's node.
  std::vector<std::vector<int32_t>> around(rest.size());
  // For each node, the boundary triangles that touch it, so the search below tries only these
  // instead of the whole surface.
  for (size_t e = 0; e < out.surfaceTriangles.size() / 3; ++e) {
    for (size_t i = 0; i < 3; ++i) around[size_t(out.surfaceTriangles[3 * e + i])].push_back(int32_t(e));
  }
  // A triangle without area yields the zero vector; its dot product with a listed normal is 0, so
  // it can never pass the match below.
  auto restNormal = [&](size_t e) {
    const Real3& a = rest[size_t(out.surfaceTriangles[3 * e])];
    const Real3 n = Cross(rest[size_t(out.surfaceTriangles[3 * e + 1])] - a, rest[size_t(out.surfaceTriangles[3 * e + 2])] - a);
    const double length = Length(n);
    return length > 0.0 ? n / length : n;
  };
  const BoundarySamples& samples = *out.samples;
  // Offsets, one more than there are samples: neighbour counts of 0, 2 and 1 give 0, 0, 2, 3.
  // Sample k's range is then the pair at k and k + 1, empty when they are equal.
  out.sampleNeighbourBegin.assign(1, 0);
  for (size_t k = 0; k < samples.Size(); ++k) {
    const Span<const Real3> listed = samples.NeighbourNormals(k);
    if (listed.size > 0) {
      const Real3& b = samples.parametric[k];
      // The corner with the largest barycentric coordinate, the lower index winning a tie: (0.1,
      // 0.8, 0.1) gives corner 1.
      const size_t corner = b[0] >= b[1] && b[0] >= b[2] ? 0 : (b[1] >= b[2] ? 1 : 2);
      const size_t node = size_t(out.surfaceTriangles[3 * size_t(samples.elements[k]) + corner]);
      for (const Real3& n : listed) {
        for (int32_t e : around[node]) {
          // The normals are recomputed here, so they are compared with a tolerance, about 4.5e-5
          // rad for unit vectors. Coplanar triangles around the node share a normal; the break
          // records just one of them per listed normal.
          if (Dot(restNormal(size_t(e)), n) >= 1.0 - 1e-9) {
            out.sampleNeighbours.push_back(e);
            break;
          }
        }
      }
    }
    // Appended for samples without neighbours too, or the offsets would fall out of step with the
    // sample indices.
    out.sampleNeighbourBegin.push_back(uint32_t(out.sampleNeighbours.size()));
  }
  out.surface = std::make_unique<SoftSurfaceCollider>(out);
  if (desc.sdf) out.surface->UseSdf(desc.sdf, desc.sdfFrame);
  out.surface->Refit(out);
  return true;
}

Real3 SoftBody::SamplePoint(size_t k, const std::vector<double>& values) const {
  int32_t nodes[3];
  double weights[3];
  SampleNodes(k, nodes, weights);
  Real3 p{{0.0, 0.0, 0.0}};
  for (size_t i = 0; i < 3; ++i) {
    for (size_t c = 0; c < 3; ++c) p[c] += weights[i] * values[3 * size_t(nodes[i]) + c];
  }
  return p;
}

// The direction follows the stored winding. The length test avoids dividing by zero when the
// triangle has collapsed to a line or point.
Real3 SoftBody::TriangleNormal(size_t e, const Real3& fallback) const {
  auto node = [&](size_t i) {
    const size_t n = size_t(surfaceTriangles[3 * e + i]);
    return Real3{{positions[3 * n], positions[3 * n + 1], positions[3 * n + 2]}};
  };
  const Real3 a = node(0);
  const Real3 n = Cross(node(1) - a, node(2) - a);
  const double length = Length(n);
  return length > 0.0 ? n / length : fallback;
}

// A collapsed triangle falls back to the normal stored with the sample.
Real3 SoftBody::SampleNormal(size_t k) const { return TriangleNormal(size_t(samples->elements[k]), samples->normals[k]); }

void SoftBody::ForEachStencil(const Stencil& stencil) const {
  // Written as e + 3 < size rather than e < size − 3, which would wrap around for an empty
  // unsigned size.
  for (size_t e = 0; e + 3 < tets.size(); e += 4) stencil({tets[e], tets[e + 1], tets[e + 2], tets[e + 3]}, {});
}

// Asks the element evaluation for energies alone and sums them. hasStress is not consulted, so the
// value is the material's energy even for a body with that flag off.
double SoftBody::ElasticEnergy() const {
  const materials::SoftElementSet set = Elements();
  materials::SoftElementTerms terms;
  materials::ElementBuffers buffers;
  TaskScheduler* scheduler = TaskScheduler::GetCurrent();
  materials::EvaluateSoftElements(scheduler, set, positions.data(), terms, materials::EvalLevel::kEnergy, buffers);
  return materials::SumElementEnergies(scheduler, buffers.energy);
}

// `out` must have room for 9 × NumElements() values. Entry (i, j) of element e lands at 9e + 3i +
// j, so (1, 2) of element 2 is at 23.
void SoftBody::DeformationGradients(double* out) const {
  for (int32_t e = 0; e < NumElements(); ++e) {
    materials::Vec12 x;
    for (int c = 0; c < 4; ++c) {
      const size_t node = size_t(tets[size_t(e) * 4 + size_t(c)]);
      for (int k = 0; k < 3; ++k) x[3 * c + k] = positions[node * 3 + size_t(k)];
    }
    const materials::Mat3 F = materials::DeformationGradient(rest[size_t(e)], x);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) out[size_t(e) * 9 + size_t(3 * i + j)] = F(i, j);
    }
  }
}

bool SoftBody::SetMaterial(const SoftMaterialParams& params, const PerElementSoftMaterialDataView* perElement,
                           Error& error) {
  if (!materials::CheckSoftMaterialParams(params, error)) return false;
  std::vector<materials::ElementMaterial> made;
  if (!materials::MakeElementMaterials(params, perElement, NumElements(), made, error)) return false;
  std::vector<double> masses(nodeMass.size(), 0.0);
  materials::AccumulateLumpedNodeMasses(Elements(), params.density, masses.data());
  // Nothing from here on can fail, so materials, masses and parameters change together.
  materials = std::move(made);
  nodeMass = std::move(masses);
  material = params;
  // Otherwise ElementMaterial() would go on returning records that belong to the replaced
  // material.
  elementFields.clear();
  return true;
}

bool SoftBody::SetDensity(double density, Error& error) {
  // Written as a negated comparison so that NaN is rejected as well; the second test catches
  // infinity.
  if (!(density > 0.0) || !std::isfinite(density)) {
    KELVO_SET_ERROR(error, "The density must be positive and finite.");
    return false;
  }
  if (density > kMaxStateValue) {
    KELVO_SET_ERROR(error, kStateTooLarge);
    return false;
  }
  std::vector<double> masses(nodeMass.size(), 0.0);
  materials::AccumulateLumpedNodeMasses(Elements(), density, masses.data());
  nodeMass = std::move(masses);
  material.density = density;
  // The single-element records must carry the body's density, the same rule SetElementMaterial()
  // enforces.
  for (auto& field : elementFields) {
    if (field) field->density = density;
  }
  return true;
}

// A negative index turns into a huge unsigned one, so a single comparison covers both ends. Null
// means the element has no record of its own.
const SoftMaterialParams* SoftBody::ElementMaterial(int32_t element) const {
  const size_t e = static_cast<size_t>(element);
  return e < elementFields.size() && elementFields[e] ? &*elementFields[e] : nullptr;
}

// `element` must lie in [0, NumElements()); it is not checked here. Density and damping are
// compared exactly, so callers should start from a copy of Material() and change the other fields.
bool SoftBody::SetElementMaterial(const SoftMaterialParams& params, int32_t element, Error& error) {
  std::vector<materials::ElementMaterial> made;
  if (!materials::MakeElementMaterials(params, nullptr, 1, made, error)) return false;
  // Node masses and Rayleigh damping are the whole body's.
  if (params.density != material.density || params.massDampingCoefficient != material.massDampingCoefficient ||
      params.stiffnessDampingCoefficient != material.stiffnessDampingCoefficient) {
    KELVO_SET_ERROR(error,
                    "A per-element material must keep the actor's density and damping coefficients; set those "
                    "with set_soft_material_params.");
    return false;
  }
  const size_t n = static_cast<size_t>(NumElements());
  if (materials.size() != n) materials.assign(n, materials.front());
  materials[static_cast<size_t>(element)] = made.front();
  // Earlier records survive the resize, and the entries it adds are empty.
  elementFields.resize(n);
  elementFields[static_cast<size_t>(element)] = params;
  return true;
}

// Through the surface collider at the current node positions.
void SoftBody::SurfaceDistances(const Real3* points, size_t count, double* out) {
  // The nodes may have moved since the collider was last fitted.
  surface->Refit(*this);
  int seed = 0;
  for (size_t i = 0; i < count; ++i) {
    const Real3& p = points[i];
    out[i] = surface->Distance(*this, Eigen::Vector3d(p[0], p[1], p[2]), seed);
  }
}

bool SoftBody::AddBoundaryConditions(Span<const int> dofs, Span<const double> values, bool permanent, Error& error) {
  if (!KELVO_CHECK_COUNT(error, values.size, dofs.size, "The target values must hold one value per DoF index")) {
    return false;
  }
  const int64_t numDofs = int64_t(positions.size());
  for (size_t i = 0; i < dofs.size; ++i) {
    // Must pass before the indices are used to address `named` below.
    if (dofs[i] < 0 || dofs[i] >= numDofs) {
      KELVO_SET_ERROR(error, "A DoF index is out of range.");
      return false;
    }
    if (!std::isfinite(values[i])) {
      KELVO_SET_ERROR(error, "The target values must be finite.");
      return false;
    }
  }
  // The 3 DoFs of a node go together: every node named has all of its DoFs in the call.
  std::vector<uint8_t> named(positions.size(), 0);
  for (size_t i = 0; i < dofs.size; ++i) named[size_t(dofs[i])] = 1;
  for (size_t i = 0; i < dofs.size; ++i) {
    // Rounds down to the node's first DoF: 7 gives 6, so 6, 7 and 8 must all be named. Working
    // from flags, the check ignores order and repeats.
    const size_t first = size_t(dofs[i]) / 3 * 3;
    if (!named[first] || !named[first + 1] || !named[first + 2]) {
      KELVO_SET_ERROR(error, "All 3 DoFs of a node must be given together.");
      return false;
    }
  }
  bc.Append(dofs, values, permanent);
  ApplyBoundaryConditions();
  return true;
}

// A node released here stays where it was held, with the zero velocity it was given.
void SoftBody::ClearBoundaryConditions() {
  bc.Clear();
  ApplyBoundaryConditions();
}

void SoftBody::ApplyBoundaryConditions() {
  std::vector<uint8_t> rank;
  std::vector<double> target;
  bc.Effective(positions.size(), rank, target);
  for (size_t n = 0; n < fixed.size(); ++n) {
    // The first DoF speaks for all three, since AddBoundaryConditions() accepts whole nodes only.
    const bool held = rank[3 * n] != 0;
    if (held) {
      for (size_t k = 0; k < 3; ++k) {
        positions[3 * n + k] = target[3 * n + k];
        velocities[3 * n + k] = 0.0;
      }
    }
    // Written for free nodes too, which is what releases a node whose entries are gone.
    fixed[n] = uint8_t(held);
  }
}

// The 8 bytes are the two u32 header fields. This must change together with CaptureState() and
// ReadState().
size_t SoftBody::StateBytes() const { return 8 + (alive ? size_t(NumNodes()) * kNodeStateBytes : 0); }

void SoftBody::CaptureState(StateWriter& w) const {
  w.Put(uint32_t(alive ? 1 : 0));
  w.Put(uint32_t(alive ? NumNodes() : 0));
  if (alive) CaptureNodes(w);
}

bool SoftBody::ReadState(StateReader& r, bool apply, Error& error) {
  const uint32_t isAlive = r.Get<uint32_t>();
  const uint32_t numNodes = r.Get<uint32_t>();
  // Liveness and node count are compared, not restored. A match is required before the nodes are
  // read, because they go into arrays sized for this body.
  if (isAlive != (alive ? 1u : 0u) || numNodes != (alive ? uint32_t(NumNodes()) : 0u)) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return false;
  }
  // Without `apply` the destinations are null, so the same pass checks the data and leaves the
  // body untouched.
  switch (ReadNodes(r, numNodes, apply ? positions.data() : nullptr, apply ? velocities.data() : nullptr,
                    apply ? fixed.data() : nullptr)) {
    case NodeFault::kNone:
      return true;
    case NodeFault::kNotFinite:
      KELVO_SET_ERROR(error, "The state holds a number that is not finite.");
      return false;
    case NodeFault::kHeldFlag:
      KELVO_SET_ERROR(error, "The state holds an invalid node flag.");
      return false;
  }
  return false;
}

}  // namespace kelvo::physics
