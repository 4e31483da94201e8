// Evaluation of every element of a soft body for the Newton solve: elastic energy and Rayleigh
// damping per element in parallel, and the deterministic reductions over elements.
#pragma once

#include <cstdint>
#include <vector>

#include "energies/materials/tet_element.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {
class TaskScheduler;
}

namespace kelvo::materials {

// A body's elements: 4 node indices each, their rest shapes, and their materials (one per element,
// or a single one for all). The indices must name nodes of the position arrays given below.
struct SoftElementSet {
  Span<const int32_t> tets;
  Span<const TetRest> rest;
  Span<const ElementMaterial> materials;

  int32_t GetNumElements() const { return static_cast<int32_t>(rest.size); }
  const ElementMaterial& GetMaterial(int32_t e) const { return materials.size == 1 ? materials[0] : materials[e]; }
};

// Which terms an element contributes to the incremental potential of one step.
struct SoftElementTerms {
  bool elastic = true;
  // Damping needs the step's time step and the node positions at its start (3 per node).
  double timeStep = 0.0;
  const double* previousPositions = nullptr;
  double massDamping = 0.0;  // alpha [1/s]; 0 leaves the term out
  MassMatrixKind massKind = MassMatrixKind::kLumped;
  double density = 0.0;
  double stiffnessDamping = 0.0;  // beta [s]; 0 leaves the term out
  bool stiffnessDampingGeometricTerm = false;
};

// Per-element results, indexed by element; gradient and hessian are filled only at those levels.
struct ElementBuffers {
  std::vector<double> energy;
  Vec12Array gradient;
  Mat12Array hessian;
};

// The sum of `terms` for one element.
void EvaluateSoftElement(const SoftElementSet& set, int32_t element, const double* positions,
                         const SoftElementTerms& terms, EvalLevel level, ElementResult& out);

// Evaluates every element on `scheduler` (null: on the calling thread). Each element writes only
// its own slots, so the buffers hold the same bits for any number of workers.
void EvaluateSoftElements(TaskScheduler* scheduler, const SoftElementSet& set, const double* positions,
                          const SoftElementTerms& terms, EvalLevel level, ElementBuffers& out);

// Elements per block of the energy sum.
inline constexpr int32_t kEnergySumBlock = 1024;

// Sum of the element energies: blocks of kEnergySumBlock elements summed in parallel, then the
// block sums in block order, so the result is the same for any number of workers.
double SumElementEnergies(TaskScheduler* scheduler, const std::vector<double>& energies);

// Adds each element's lumped node masses (density * volume / 4 per node) to `nodeMass` (one value
// per node), element by element in order.
void AccumulateLumpedNodeMasses(const SoftElementSet& set, double density, double* nodeMass);

// Adds each element's gradient to its nodes' entries of `gradient` (3 values per node), element by
// element in order.
void AccumulateElementGradients(const SoftElementSet& set, const Vec12Array& gradients, double* gradient);

}  // namespace kelvo::materials
