/*
 * Adds the soft bodies' energy, gradient and Hessian to the assembly, as far as it asks for them,
 * at the node positions in the poses. For each term, Add fetches the cache stored on the body,
 * copies the positions into it, adds the nodes' own terms, then evaluates the elements and gathers
 * their results. The cache outlives the energy object, so later steps reuse its gather and
 * buffers. It is written through a const body, so two Add calls on the same body must not overlap.
 */
#include "bodies/soft/soft_body_energy.h"

#include <atomic>

#include "base/same_bits.h"
#include "energies/materials/soft_elements.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo::energies {

namespace {

// The body's cache, its gather built for the current held nodes.
SoftBodyAssemblyCache& CacheOf(const physics::SoftBody& body) {
  if (!body.assemblyCache) body.assemblyCache = std::make_shared<SoftBodyAssemblyCache>();
  SoftBodyAssemblyCache& cache = *body.assemblyCache;
  // Sizes are compared first, so the loop below can index both arrays. `free` holds the inverse of
  // `fixed`: holding or releasing a node flips its flag and forces a rebuild.
  bool same = cache.free.size() == body.fixed.size() && cache.numElements == body.NumElements();
  for (size_t n = 0; same && n < body.fixed.size(); ++n) same = cache.free[n] == !body.fixed[n];
  if (!same) {
    cache.free.resize(body.fixed.size());
    for (size_t n = 0; n < body.fixed.size(); ++n) cache.free[n] = !body.fixed[n];
    cache.numElements = body.NumElements();
    materials::BuildElementGather(body.Elements(), body.NumNodes(), cache.free.data(), cache.gather);
  }
  return cache;
}

// Pre-incremented in the constructor, so the first energy gets 1 and 0 stays free to mean "nothing
// kept" in `keptBy`. Atomic, so energies made on different threads still get distinct numbers.
std::atomic<uint64_t> energiesMade{0};

}  // namespace

SoftBodyEnergy::SoftBodyEnergy(std::vector<SoftBodyTerm> terms, double h)
    : _terms(std::move(terms)), _h(h), _number(++energiesMade) {}

void SoftBodyEnergy::Add(const Vector&, const std::vector<RigidPose>& poses, Assembly& out) const {
  const double h = _h;
  TaskScheduler* scheduler = TaskScheduler::GetCurrent();
  for (const SoftBodyTerm& term : _terms) {
    const physics::SoftBody& body = *term.body;
    SoftBodyAssemblyCache& cache = CacheOf(body);
    const materials::ElementGather& gather = cache.gather;
    const int32_t numNodes = body.NumNodes();
    const int32_t numFree = gather.NumFreeNodes();
    const RigidPose* nodes = &poses[size_t(term.firstPose)];
    cache.positions.resize(size_t(numNodes) * 3);
    // Held nodes are copied too, since elements that join them to free nodes need their positions.
    for (int32_t n = 0; n < numNodes; ++n) Eigen::Map<solver::Vec3>(&cache.positions[size_t(n) * 3]) = nodes[n].x;
    const bool wantHessian = out.WantsHessian();
    // One scalar per free node is enough, as inertia is equal along the three axes. Zeroed because
    // a body without inertia never writes it, yet the gathers below still read it.
    if (wantHessian) cache.diagonal.assign(size_t(numFree), 0.0);
    int firstOffset = -1;  // of the first free node: the piece's offset

    // Per node: inertia and gravity.
    for (int32_t n = 0; n < numNodes; ++n) {
      const int o = nodes[n].offset;
      if (o < 0) continue;
      if (firstOffset < 0) firstOffset = o;
      const double m = body.nodeMass[size_t(n)];
      const solver::Vec3 dx = nodes[n].x - nodes[n].x0;
      solver::Vec6 g = solver::Vec6::Zero();
      if (body.hasInertia) {
        // r is the departure from moving at the start velocity. Along one axis with m = 2, h =
        // 0.1, v = 0.2 and dx = 0.03, r = 0.01 and m/h² = 200, which gives energy 0.01, gradient 2
        // and diagonal 200.
        const solver::Vec3 r = dx - h * Eigen::Map<const solver::Vec3>(&body.velocities[size_t(n) * 3]);
        out.energy += 0.5 * m / (h * h) * r.squaredNorm();
        g.head<3>() += m / (h * h) * r;
        if (wantHessian) cache.diagonal[size_t(gather.freeIndex[size_t(n)])] = m / (h * h);
      }
      if (body.hasGravity) {
        // Linear in dx, so gravity adds a constant gradient and nothing to the diagonal.
        out.energy -= m * term.gravity.dot(dx);
        g.head<3>() -= m * term.gravity;
      }
      if (out.WantsGradient()) out.AddGradientEntries(o, g, 3);
    }

    // Per element: material and damping.
    materials::SoftElementTerms terms;
    terms.elastic = body.hasStress;
    terms.timeStep = h;
    // The body's own positions stay at the stage start until SoftStage::Commit; the moving ones
    // are in `cache.positions`.
    terms.previousPositions = body.positions.data();
    terms.massDamping = body.hasInertia ? body.material.massDampingCoefficient : 0.0;
    terms.density = body.material.density;
    terms.stiffnessDamping = body.hasStress ? body.material.stiffnessDampingCoefficient : 0.0;
    terms.stiffnessDampingGeometricTerm = body.material.stiffnessDampingIncludeGeometricTerm;
    terms.projectHessian = out.ProjectsHessian();
    terms.gradient = out.WantsGradient();
    // Damping coefficients were zeroed above where inertia or stress is off, so this also catches
    // a body that has damping set but nothing for it to act with.
    if (!terms.elastic && terms.massDamping == 0.0 && terms.stiffnessDamping == 0.0) {
      // No element terms: the inertia's diagonal alone.
      for (int32_t n = 0; wantHessian && n < numNodes; ++n) {
        const int32_t i = gather.freeIndex[size_t(n)];
        for (int k = 0; i >= 0 && k < 3; ++k) out.AddEntry(nodes[n].offset + k, nodes[n].offset + k, cache.diagonal[size_t(i)]);
      }
      continue;
    }
    const materials::SoftElementSet set = body.Elements();
    const materials::EvalLevel level = wantHessian          ? materials::EvalLevel::kHessian
                                       : out.WantsGradient() ? materials::EvalLevel::kGradient
                                                             : materials::EvalLevel::kEnergy;
    // On one thread, and for a mesh too small to share, the Hessian's blocks (or, without them, the gradient) are
    // summed as the elements are evaluated (the same bits as the gathers, without a pass over every element's
    // terms kept in memory).
    const bool serial = scheduler == nullptr || scheduler->GetNumAvailableWorkers() == 0 ||
                        set.GetNumElements() < materials::SerialElements();
    // With every node held there are no blocks to fill, so a Hessian request takes the general
    // path below and still yields the elements' energy.
    const bool fused = wantHessian && numFree > 0 && serial;
    const bool fusedGradient = !wantHessian && out.WantsGradient() && serial;
    if (out.WantsGradient()) cache.gradient.resize(cache.positions.size());
    // The deformation gradients kept by this energy's last evaluation of the body, a gradient at these positions
    // from the same start (an evaluation of any other kind, or another energy's, forgets them).
    const bool kept = cache.keptBy == _number && engine::SameBits(cache.keptPositions, cache.positions) &&
                      engine::SameBits(cache.keptPrevious, body.positions) &&
                      cache.deformations.size() == size_t(set.GetNumElements()) * 9;
    // Cleared before evaluating, because the evaluations share `cache.buffers` and would leave the
    // kept entry describing overwritten energies. Only the single-thread gradient path sets it
    // again.
    cache.keptBy = 0;
    if (fused) {
      cache.blocks.resize(size_t(gather.NumBlocks()) * 9);
      materials::EvaluateSoftElementsIntoBlocks(set, gather, cache.positions.data(), terms, cache.diagonal.data(),
                                                cache.buffers, cache.blocks.data(),
                                                kept ? cache.deformations.data() : nullptr);
    } else if (fusedGradient) {
      const bool keep = terms.elastic;
      if (keep) cache.deformations.resize(size_t(set.GetNumElements()) * 9);
      materials::EvaluateSoftElementsIntoGradient(set, numNodes, cache.positions.data(), terms, cache.buffers,
                                                  cache.gradient.data(), keep ? cache.deformations.data() : nullptr);
      if (keep) {
        // The key is stored along with copies of both position arrays, since `cache.positions` is
        // refilled on the next call.
        cache.keptBy = _number;
        cache.keptPositions = cache.positions;
        cache.keptPrevious = body.positions;
      }
    } else {
      materials::EvaluateSoftElements(scheduler, set, cache.positions.data(), terms, level, cache.buffers);
    }
    out.energy += materials::SumElementEnergies(scheduler, cache.buffers.energy);
    if (out.WantsGradient()) {
      // The fused gradient path has already written the node sums. The fused Hessian path has not:
      // it sums only blocks, so its gradient is gathered here.
      if (!fusedGradient) materials::GatherNodeGradients(scheduler, gather, cache.buffers.gradient, cache.gradient.data());
      for (int32_t n = 0; n < numNodes; ++n) {
        solver::Vec6 g = solver::Vec6::Zero();
        g.head<3>() = Eigen::Map<const solver::Vec3>(&cache.gradient[size_t(n) * 3]);
        out.AddGradientEntries(nodes[n].offset, g, 3);
      }
    }
    if (wantHessian && numFree > 0) {
      // Either path takes in `cache.diagonal`, so inertia enters the Hessian once, through the
      // blocks. Adding it by AddEntry as well, as the branch without element terms does, would
      // count it twice.
      if (!fused) {
        cache.blocks.resize(size_t(gather.NumBlocks()) * 9);
        materials::GatherNodeBlocks(scheduler, gather, cache.buffers.hessian, cache.diagonal.data(), cache.blocks.data());
      }
      // The free nodes' coordinates are consecutive, so the first offset and the count place the
      // whole piece: offset 12 with 4 free nodes covers coordinates 12 to 23. The pointers lead
      // into the cache, whose blocks the body's next Hessian evaluation overwrites.
      out.AddNodeBlocks(solver::NodeBlocks{firstOffset, numFree, gather.rowStart.data(), gather.columns.data(),
                                           cache.blocks.data()});
    }
  }
}

}  // namespace kelvo::energies
