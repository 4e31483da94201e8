#include "energies/materials/soft_elements.h"

#include <algorithm>
#include <limits>

#include "kelvo_core/utils/task_scheduler.h"

namespace kelvo::materials {

void EvaluateSoftElement(const SoftElementSet& set, int32_t element, const double* positions,
                         const SoftElementTerms& terms, EvalLevel level, ElementResult& out) {
  out = ElementResult{};
  const TetRest& rest = set.rest[element];
  const int32_t* tet = set.tets.data + 4 * size_t(element);
  const Vec12 nodes = GatherElementNodes(positions, tet);
  const ElementMaterial& material = set.GetMaterial(element);
  if (terms.elastic) AddElasticEnergy(rest, material, nodes, level, out);
  const bool damped = terms.previousPositions != nullptr && terms.timeStep > 0.0;
  if (!damped || (terms.massDamping <= 0.0 && terms.stiffnessDamping <= 0.0)) return;
  const Vec12 previous = GatherElementNodes(terms.previousPositions, tet);
  if (terms.massDamping > 0.0) {
    AddMassDamping(ElementMassMatrix(terms.massKind, terms.density, rest.volume), terms.massDamping, terms.timeStep,
                   nodes, previous, level, out);
  }
  if (terms.stiffnessDamping > 0.0) {
    AddStiffnessDamping(rest, material.GetRestStiffness(), terms.stiffnessDamping, terms.timeStep,
                        terms.stiffnessDampingGeometricTerm, nodes, previous, level, out);
  }
}

void EvaluateSoftElements(TaskScheduler* scheduler, const SoftElementSet& set, const double* positions,
                          const SoftElementTerms& terms, EvalLevel level, ElementBuffers& out) {
  const int32_t n = set.GetNumElements();
  out.energy.resize(size_t(n));
  out.gradient.resize(level == EvalLevel::kEnergy ? 0 : size_t(n));
  out.hessian.resize(level == EvalLevel::kHessian ? size_t(n) : 0);
  ScopedTaskScheduler scope(scheduler);
  ParallelForRange("soft elements", 0, n, 64, std::numeric_limits<int>::max(), [&](int begin, int end) {
    ElementResult result;
    for (int e = begin; e < end; ++e) {
      EvaluateSoftElement(set, e, positions, terms, level, result);
      out.energy[size_t(e)] = result.energy;
      if (level != EvalLevel::kEnergy) out.gradient[size_t(e)] = result.gradient;
      if (level == EvalLevel::kHessian) out.hessian[size_t(e)] = result.hessian;
    }
  });
}

double SumElementEnergies(TaskScheduler* scheduler, const std::vector<double>& energies) {
  const int64_t n = static_cast<int64_t>(energies.size());
  const int32_t blocks = static_cast<int32_t>((n + kEnergySumBlock - 1) / kEnergySumBlock);
  std::vector<double> partial(size_t(blocks), 0.0);
  ScopedTaskScheduler scope(scheduler);
  ParallelForN("soft element energy", blocks, 1, [&](int b) {
    const int64_t begin = int64_t(b) * kEnergySumBlock;
    const int64_t end = std::min<int64_t>(begin + kEnergySumBlock, n);
    double sum = 0.0;
    for (int64_t e = begin; e < end; ++e) sum += energies[size_t(e)];
    partial[size_t(b)] = sum;
  });
  double total = 0.0;
  for (double value : partial) total += value;
  return total;
}

void AccumulateLumpedNodeMasses(const SoftElementSet& set, double density, double* nodeMass) {
  const size_t n = set.rest.size;
  for (size_t e = 0; e < n; ++e) {
    const double quarter = density * set.rest[e].volume / 4.0;
    for (int a = 0; a < 4; ++a) nodeMass[set.tets[4 * e + a]] += quarter;
  }
}

void AccumulateElementGradients(const SoftElementSet& set, const Vec12Array& gradients, double* gradient) {
  const size_t n = gradients.size();
  for (size_t e = 0; e < n; ++e) {
    const int32_t* tet = set.tets.data + 4 * e;
    for (int a = 0; a < 4; ++a) {
      double* node = gradient + 3 * size_t(tet[a]);
      for (int i = 0; i < 3; ++i) node[i] += gradients[e][3 * a + i];
    }
  }
}

}  // namespace kelvo::materials
