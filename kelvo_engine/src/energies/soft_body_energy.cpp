/*
 * Adds each soft body's energy, gradient and Hessian to the assembly, one body at a time. Inertia
 * and gravity are summed node by node from the poses. The same node positions, copied into a flat
 * array, then feed one evaluation of all the body's elements, whose results are scattered back
 * through the nodes' pose offsets. A negative offset marks a node without unknowns.
 */
#include "energies/soft_body_energy.h"

#include "energies/materials/soft_elements.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo::energies {

void SoftBodies::Add(const Vector&, const std::vector<RigidPose>& poses, Assembly& out) const {
  const double h = _h;
  TaskScheduler* scheduler = TaskScheduler::GetCurrent();
  for (const SoftBodyTerm& term : _terms) {
    const physics::SoftBody& body = *term.body;
    const int32_t numNodes = body.NumNodes();
    // Fixed nodes are copied too, since elements that touch them need all four corners.
    std::vector<double> positions(size_t(numNodes) * 3);
    for (int32_t n = 0; n < numNodes; ++n) {
      const solver::Vec3& x = poses[size_t(term.firstPose + n)].x;
      for (int k = 0; k < 3; ++k) positions[size_t(n) * 3 + k] = x[k];
    }
    auto offset = [&](int32_t node) { return poses[size_t(term.firstPose + node)].offset; };

    // Per node: inertia and gravity.
    for (int32_t n = 0; n < numNodes; ++n) {
      const int o = offset(n);
      // Skipping here leaves a fixed node's inertia and gravity out of the energy as well as the
      // derivatives.
      if (o < 0) continue;
      const double m = body.nodeMass[size_t(n)];
      const solver::Vec3 dx = poses[size_t(term.firstPose + n)].x - poses[size_t(term.firstPose + n)].x0;
      solver::Vec6 g = solver::Vec6::Zero();
      if (body.hasInertia) {
        // With m = 2, h = 0.1 and r = (0.01, 0, 0), the energy is 0.01, the gradient 2 along x and
        // each diagonal Hessian entry 200.
        const solver::Vec3 r = dx - h * Eigen::Map<const solver::Vec3>(&body.velocities[size_t(n) * 3]);
        out.energy += 0.5 * m / (h * h) * r.squaredNorm();
        g.head<3>() += m / (h * h) * r;
        if (out.WantsHessian()) {
          for (int k = 0; k < 3; ++k) out.AddEntry(o + k, o + k, m / (h * h));
        }
      }
      if (body.hasGravity) {
        // Linear in dx, so gravity has a constant gradient and adds nothing to the Hessian.
        out.energy -= m * term.gravity.dot(dx);
        g.head<3>() -= m * term.gravity;
      }
      if (out.WantsGradient()) out.AddGradientEntries(o, g, 3);
    }

    // Per element: material and damping.
    materials::SoftElementTerms terms;
    terms.elastic = body.hasStress;
    terms.timeStep = h;
    terms.previousPositions = body.positions.data();
    terms.massDamping = body.hasInertia ? body.material.massDampingCoefficient : 0.0;
    terms.density = body.material.density;
    terms.stiffnessDamping = body.hasStress ? body.material.stiffnessDampingCoefficient : 0.0;
    terms.stiffnessDampingGeometricTerm = body.material.stiffnessDampingIncludeGeometricTerm;
    // Only the element pass is skipped; the node terms above are already in the assembly.
    if (!terms.elastic && terms.massDamping == 0.0 && terms.stiffnessDamping == 0.0) continue;
    const materials::SoftElementSet set = body.Elements();
    // The highest derivative wanted sets the level, so kHessian has to fill buffers.gradient too:
    // the gradient branch below reads it at either level.
    const materials::EvalLevel level = out.WantsHessian()    ? materials::EvalLevel::kHessian
                                       : out.WantsGradient() ? materials::EvalLevel::kGradient
                                                             : materials::EvalLevel::kEnergy;
    materials::ElementBuffers buffers;
    materials::EvaluateSoftElements(scheduler, set, positions.data(), terms, level, buffers);
    out.energy += materials::SumElementEnergies(scheduler, buffers.energy);
    if (out.WantsGradient()) {
      // Elements share nodes, so their gradients are summed per node first and each node is then
      // added once.
      std::vector<double> gradient(positions.size(), 0.0);
      materials::AccumulateElementGradients(set, buffers.gradient, gradient.data());
      for (int32_t n = 0; n < numNodes; ++n) {
        solver::Vec6 g = solver::Vec6::Zero();
        g.head<3>() = Eigen::Map<const solver::Vec3>(&gradient[size_t(n) * 3]);
        out.AddGradientEntries(offset(n), g, 3);
      }
    }
    if (out.WantsHessian()) {
      for (int32_t e = 0; e < set.GetNumElements(); ++e) {
        const int32_t* tet = &body.tets[size_t(e) * 4];
        const materials::Mat12& H = buffers.hessian[size_t(e)];
        for (int a = 0; a < 4; ++a) {
          const int row = offset(tet[a]);
          // A pair with a fixed node is dropped whole, while the free corners of the same element
          // keep their blocks.
          if (row < 0) continue;
          for (int b = 0; b < 4; ++b) {
            const int col = offset(tet[b]);
            if (col < 0) continue;
            for (int i = 0; i < 3; ++i) {
              // H is ordered by corner, then axis: corner a = 2 with axis i = 1 is row 7 of 12.
              for (int j = 0; j < 3; ++j) out.AddEntry(row + i, col + j, H(3 * a + i, 3 * b + j));
            }
          }
        }
      }
    }
  }
}

}  // namespace kelvo::energies
