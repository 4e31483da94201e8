#include "energies/rigid_inertia.h"

#include "solver/chunks.h"

namespace kelvo::energies {

void RigidInertia::Add(const Vector& u, const std::vector<RigidPose>&, Assembly& out) const {
  const double invH2 = 1.0 / (_h * _h);
  const double invRotationH2 = 1.0 / (_hRotation * _hRotation);
  // Energy and gradient in parallel over fixed chunks of bodies (the chunk energies summed in order;
  // the gradient blocks are disjoint; a part of a parallel assembly appends its gradient blocks in
  // body order), the Hessian blocks written in parallel too.
  constexpr size_t kChunk = 256;
  const bool parallelGradient = !(out.WantsGradient() && out.IsSparse());
  solver::ChunkValues<double> energies((_bodies.size() + kChunk - 1) / kChunk, 0.0);
  const size_t chunk = parallelGradient ? kChunk : std::max<size_t>(_bodies.size(), 1);
  solver::ForChunks(_bodies.size(), chunk, [&](size_t begin, size_t end) {
    double energy = 0.0;
    for (size_t i = begin; i < end; ++i) {
      const RigidInertiaBody& b = _bodies[i];
      const solver::Vec6 e = u.segment<6>(b.offset) - b.target;
      solver::Vec6 g;
      energy += RigidInertiaTerm(b.mass, b.inertia, e, invH2, invRotationH2, out.WantsGradient() ? &g : nullptr, nullptr);
      if (out.WantsGradient()) out.AddGradient(b.offset, g);
    }
    energies[begin / kChunk] = energy;
  });
  for (double e : energies) out.energy += e;
  if (out.WantsHessian()) {
    out.AddDiagonalBlocks(
        _bodies.size(), [&](size_t i) { return _bodies[i].offset; },
        [&](size_t i) {
          const RigidInertiaBody& b = _bodies[i];
          solver::Mat6 h;
          RigidInertiaTerm(b.mass, b.inertia, solver::Vec6::Zero(), invH2, invRotationH2, nullptr, &h);
          return h;
        });
  }
}

}  // namespace kelvo::energies
