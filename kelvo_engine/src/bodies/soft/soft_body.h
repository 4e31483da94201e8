// A soft body of the world: a tetrahedral mesh whose nodes are 3 coordinates each in the step's
// solve. Inertia (lumped node masses from the density), gravity, the element energies of its
// material and Rayleigh damping make its part of the incremental potential; points of its boundary
// triangles, blended from their nodes, are its contact samples.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "energies/materials/material_types.h"
#include "energies/materials/soft_elements.h"
#include "energies/materials/tet_element.h"
#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/records/data_records.h"
#include "kelvo_core/records/material_params.h"
#include "kelvo_core/utils/error.h"
#include "bodies/soft/soft_surface.h"
#include "collision/boundary_samples.h"
#include "base/slot_list.h"
#include "bodies/boundary_conditions.h"
#include "solver/step_history.h"
#include "bodies/node_arrays.h"
#include "world/body.h"

namespace kelvo::energies {
struct SoftBodyAssemblyCache;
}

namespace kelvo::physics {

struct SoftBodyDesc {
  std::vector<double> positions;  // 3 per node, world frame; also the rest shape
  std::vector<int32_t> tets;      // 4 node indices per element
  SoftMaterialParams material;
  const PerElementSoftMaterialDataView* perElement = nullptr;  // read during creation only
  bool hasGravity = true;
  bool hasInertia = true;
  bool hasStress = true;
  uint32_t layer = 0;
  ContactParams contact;
  // How the boundary is sampled for contact (collision/boundary_samples.h; no subsampling).
  ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::DEFAULT;
  // A grid SDF of the rest shape, placed in world at `sdfFrame` (the rest shape's frame): the body's
  // surface is then an SDF mapping collider; without one, its boundary mesh.
  std::shared_ptr<const GridSdf> sdf;
  TransformRT sdfFrame;
  // Whether other bodies meet its surface (collider type other than NONE); its own samples meet
  // others either way, and distance queries to its surface work either way.
  bool isCollider = true;
};

// (Its node arrays reach the node body interface through NodeArrayView.)
struct SoftBody final : NodeArrayView<SoftBody, SoftNodeBody> {
  bool alive = true;

  // Dynamic state (captured). Sizes are fixed at creation, so the arrays never move.
  std::vector<double> positions;   // 3 per node, world
  std::vector<double> velocities;  // 3 per node, world
  solver::StepHistory history;     // of the multistep integration methods

  // Configuration.
  std::vector<double> restPositions;
  std::vector<int32_t> tets;
  materials::TetRestArray rest;
  std::vector<materials::ElementMaterial> materials;
  SoftMaterialParams material;
  // Per-element material records set one by one (empty until the first; an empty entry follows
  // `material`). A new `material` clears them.
  std::vector<std::optional<SoftMaterialParams>> elementFields;
  std::vector<double> nodeMass;       // lumped
  std::vector<uint8_t> fixed;         // per node: held in place (not a coordinate of the solve)
  std::vector<int32_t> surfaceNodes;  // nodes on the boundary, ascending
  std::vector<int32_t> surfaceTriangles;  // boundary faces, 3 nodes each, counter-clockwise seen from outside
  // The contact samples on the boundary triangles of the rest shape, by the element type: sample k lies
  // in triangle elements[k] at barycentric coordinates parametric[k] over its nodes, with its share
  // weights[k] of the rest surface. They follow the nodes (SampleNodes).
  std::shared_ptr<const BoundarySamples> samples;
  // The boundary triangles at an angle to a sample's own that meet it at its corner (samples on a
  // sharp edge or corner): those of sample k are sampleNeighbours[sampleNeighbourBegin[k], ...[k + 1]).
  std::vector<uint32_t> sampleNeighbourBegin;
  std::vector<int32_t> sampleNeighbours;
  bool hasGravity = true;
  bool hasInertia = true;
  bool hasStress = true;
  uint32_t layer = 0;
  ContactParams contact;
  // The surface as the collider of other bodies' samples and of distance queries.
  std::unique_ptr<SoftSurfaceCollider> surface;
  bool isCollider = true;  // (SoftBodyDesc)

  // Boundary conditions: entries (DoF 3 n + k, world target); nodes with an effective target are
  // held (`fixed`).
  BoundaryConditionEntries bc;

  // What the body's energy keeps between evaluations and steps (bodies/soft/soft_body_energy.h); not state.
  mutable std::shared_ptr<energies::SoftBodyAssemblyCache> assemblyCache;

  int32_t NumNodes() const override { return int32_t(positions.size() / 3); }
  int DofsPerNode() const override { return 3; }
  int32_t NumTwists() const override { return 0; }
  bool TwistHeld(int32_t) const override { return false; }
  int32_t TwistAt(int32_t) const override { return -1; }
  // Its tetrahedra (material and damping).
  void ForEachStencil(const Stencil& stencil) const override;
  bool HasBoundaryConditions() const override { return !bc.dofs.empty(); }
  size_t NumSamples() const { return samples ? samples->Size() : 0; }
  // Whether other bodies' samples, links, rod and shell elements meet its surface: the one check of
  // every search that takes a soft surface as the collider side.
  bool IsCollider() const { return isCollider && surface && !surfaceTriangles.empty(); }
  // The three nodes of sample k and their weights.
  void SampleNodes(size_t k, int32_t nodes[3], double weights[3]) const {
    const size_t e = size_t(samples->elements[k]);
    for (size_t i = 0; i < 3; ++i) {
      nodes[i] = surfaceTriangles[3 * e + i];
      weights[i] = samples->parametric[k][i];
    }
  }
  // Sample k's point and the outward unit normal of its triangle in `values` (positions or
  // velocities: 3 per node); the normal is that of the positions.
  Real3 SamplePoint(size_t k, const std::vector<double>& values) const;
  Real3 SampleNormal(size_t k) const;
  // The outward unit normal of boundary triangle e at the current positions (`fallback` when it has none).
  Real3 TriangleNormal(size_t e, const Real3& fallback) const;
  int32_t NumElements() const override { return int32_t(tets.size() / 4); }
  materials::SoftElementSet Elements() const {
    return {Span<const int32_t>(tets.data(), tets.size()), Span<const materials::TetRest>(rest.data(), rest.size()),
            Span<const materials::ElementMaterial>(materials.data(), materials.size())};
  }
  // The elastic energy [J] of the material at the current positions.
  double ElasticEnergy() const override;
  // The deformation gradient of every element, 9 values each, row by row.
  void DeformationGradients(double* out) const override;
  // Replaces the density (of the material and of every per-element record) and the node masses;
  // on failure nothing changes.
  bool SetDensity(double density, Error& error) override;
  // Replaces the material (and the node masses from its density); on failure nothing changes.
  bool SetMaterial(const SoftMaterialParams& params, const PerElementSoftMaterialDataView* perElement,
                   Error& error) override;
  const SoftMaterialParams* ElementMaterial(int32_t element) const override;
  bool SetElementMaterial(const SoftMaterialParams& params, int32_t element, Error& error) override;
  // Appends boundary-condition entries (3 per node for whole nodes), then holds every node with an
  // effective target at it, at rest; nodes left without one are released. Checked before writing.
  bool AddBoundaryConditions(Span<const int> dofs, Span<const double> values, bool permanent,
                             Error& error) override;
  void ClearBoundaryConditions() override;

  const SoftMaterialParams& Material() const override { return material; }
  const std::vector<int32_t>& SurfaceNodes() const override { return surfaceNodes; }
  bool SampleTouchesAtSurface() const override { return false; }
  bool SampleTriangleOf(size_t k, int32_t& triangle, Real3& parametric) const override {
    parametric = samples->parametric[k];
    triangle = samples->elements[k];
    return true;
  }
  const BoundaryConditionEntries& Conditions() const override { return bc; }
  void SurfaceDistances(const Real3* points, size_t count, double* out) override;

  // Its slot in a captured state: alive u32, node count u32 (0 when destroyed), then the nodes.
  size_t StateBytes() const override;
  void CaptureState(StateWriter& w) const override;
  bool ReadState(StateReader& r, bool apply, Error& error) override;

 private:
  void ApplyBoundaryConditions();
};

// Builds the body from its description; on failure `error` is set and `out` is unspecified.
bool MakeSoftBody(const SoftBodyDesc& desc, SoftBody& out, Error& error);

// The soft bodies of a world by index; a new body takes the slot freed last.
using SoftBodyList = SlotList<SoftBody>;

}  // namespace kelvo::physics
