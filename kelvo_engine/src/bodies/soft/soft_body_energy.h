// The soft bodies' own terms of the incremental potential over one backward-Euler stage of length
// h, per node with lumped mass m and start state (x0, v):
//   inertia  m/(2h²) |dx - h v|²   (has_inertia)
//   gravity  -m g·dx               (has_gravity)
// plus, per element, the material energy (has_stress) and the Rayleigh damping potentials
// (mass damping with inertia, stiffness damping with stress), see energies/materials/.
// Fixed nodes are no coordinates: their terms only reach the free nodes.
//
// The free nodes' coordinates are consecutive in node order (bodies/soft/soft_stage.h), so a body's Hessian is
// one node-block piece of the assembly (solver::NodeBlocks): its pattern and the element terms that add up
// to each block are built once per mesh and set of held nodes, and the blocks and the gradient are
// gathered node by node in parallel, every sum in element order (the same bits for any number of workers).
#pragma once

#include <vector>

#include "bodies/soft/soft_body.h"
#include "energies/energy.h"
#include "energies/materials/soft_elements.h"

namespace kelvo::energies {

// What a body's energy keeps between evaluations and steps (SoftBody::assemblyCache): the gather of its
// element terms for the held nodes it was built for, and the buffers of an evaluation (so that a step
// allocates none).
struct SoftBodyAssemblyCache {
  std::vector<uint8_t> free;  // per node
  int32_t numElements = 0;
  materials::ElementGather gather;
  materials::ElementBuffers buffers;
  std::vector<double> positions, gradient, diagonal, blocks;
  // Each element's deformation gradient at `keptPositions` (with the start positions `keptPrevious`), from the
  // body's last evaluation if that was a gradient on one thread by the energy numbered `keptBy` (0: none): a
  // Newton iteration's Hessian at the point where the line search ended takes them and that evaluation's energies
  // (`buffers.energy`) instead of making them again.
  uint64_t keptBy = 0;
  std::vector<double> deformations, keptPositions, keptPrevious;
};

struct SoftBodyTerm {
  const physics::SoftBody* body = nullptr;
  int firstPose = 0;         // pose index of the body's node 0 (node poses are consecutive)
  solver::Vec3 gravity = solver::Vec3::Zero();
};

class SoftBodyEnergy final : public Energy {
 public:
  SoftBodyEnergy(std::vector<SoftBodyTerm> terms, double h);
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;

 private:
  std::vector<SoftBodyTerm> _terms;
  double _h;
  uint64_t _number;  // (distinct for every energy made: what a body's kept evaluation is keyed on with its points)
};

}  // namespace kelvo::energies
