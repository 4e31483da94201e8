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
  // The elastic Hessian with the material's PSD strategy (true) or exact (false).
  bool projectHessian = true;
  // Whether a Hessian's evaluation wants the gradient too (false: EvaluateSoftElementsIntoBlocks may leave it out).
  bool gradient = true;
};

// Per-element results, indexed by element; gradient and hessian are filled only at those levels.
struct ElementBuffers {
  std::vector<double> energy;
  Vec12Array gradient;
  Mat12Array hessian;
};

// The sum of `terms` for one element (out.hessian is left as it was below kHessian).
void EvaluateSoftElement(const SoftElementSet& set, int32_t element, const double* positions,
                         const SoftElementTerms& terms, EvalLevel level, ElementResult& out);

// Elements per chunk of the parallel evaluation. The chunks run in parallel from solver::kMinSharedChunks of them up
// (or while the workers are awake): a mesh of fewer than SerialElements() elements wakes no sleeping worker, and a
// body's energy assembles its Hessian on the calling thread (EvaluateSoftElementsIntoBlocks).
inline constexpr int32_t kElementChunk = 64;
int32_t SerialElements();

// Evaluates every element on `scheduler` (null: on the calling thread), in chunks of kElementChunk. Each element
// writes only its own slots, so the buffers hold the same bits for any number of workers.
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

// Which element terms add up to each node's gradient and to each 3x3 block of a body's Hessian, so that both are
// gathered node by node in parallel, every sum in element order: the same bits for any number of workers, and the
// gradient the same as AccumulateElementGradients'. Built once per mesh and set of free nodes.
struct ElementGather {
  int32_t numNodes = 0;
  // Per node n, the corners 4 e + a of the elements at it, ascending: [cornerStart[n], cornerStart[n + 1]).
  std::vector<int32_t> cornerStart, corners;
  // The Hessian's block pattern over the free nodes, numbered in node order (freeIndex, -1 for a held node): per
  // free node, its blocks [rowStart[i], rowStart[i + 1]) with their columns (free-node numbers, ascending).
  std::vector<int32_t> freeIndex;
  std::vector<int32_t> rowStart, columns;
  // Per block, the element blocks 16 e + 4 a + b that add up to it (rows of corner a, columns of corner b),
  // ascending: [sourceStart[k], sourceStart[k + 1]).
  std::vector<int32_t> sourceStart, sources;
  // Per element, 16 entries 4 a + b: the block its rows of corner a and columns of corner b add to (-1: a held node).
  std::vector<int32_t> elementBlocks;
  // Per block, its mirror: the block of its column's row and its row's column.
  std::vector<int32_t> mirror;

  int32_t NumFreeNodes() const { return int32_t(rowStart.size()) - 1; }
  int32_t NumBlocks() const { return int32_t(columns.size()); }
};

// `free` holds one flag per node (null: every node is free).
void BuildElementGather(const SoftElementSet& set, int32_t numNodes, const uint8_t* free, ElementGather& out);

// On the calling thread, EvaluateSoftElements at kHessian with the element Hessians added into the gather's
// blocks (as GatherNodeBlocks lays them out) element by element, without keeping them: each block gets its
// diagonal term, then its element blocks in element order, the sums of GatherNodeBlocks to the bit. `out` gets
// the energies and gradients (not the Hessians; the gradients only when terms.gradient asks for them or elements
// make them anyway: out.gradient empty otherwise).
// `deformations` (or null): every element's deformation gradient at `positions`, kept by
// EvaluateSoftElementsIntoGradient at them with the same set and terms, and `out.energy` still holding that call's
// energies. Where the elements add into blocks and no gradient is wanted, they then take F from there (the same bits)
// and leave out.energy as it is: no nodes read, no energy made again.
void EvaluateSoftElementsIntoBlocks(const SoftElementSet& set, const ElementGather& gather, const double* positions,
                                    const SoftElementTerms& terms, const double* diagonal, ElementBuffers& out,
                                    double* blocks, const double* deformations = nullptr);

// On the calling thread, EvaluateSoftElements at kGradient with the element gradients added into `gradient` (3
// values per node, every node, set to zero first) element by element, without keeping them: the sums of
// GatherNodeGradients to the bit. `out` gets the energies alone, and `deformations` (not null, with the elastic
// term) each element's deformation gradient, 9 values column by column.
void EvaluateSoftElementsIntoGradient(const SoftElementSet& set, int32_t numNodes, const double* positions,
                                      const SoftElementTerms& terms, ElementBuffers& out, double* gradient,
                                      double* deformations = nullptr);

// gradient (3 values per node, every node) = the sum of the element gradients at each node.
void GatherNodeGradients(TaskScheduler* scheduler, const ElementGather& gather, const Vec12Array& gradients,
                         double* gradient);

// The Hessian's blocks (9 values each, row by row, in the gather's block order): per free node the diagonal
// term diagonal[free node] (null: none) times the identity, then the element blocks in element order.
void GatherNodeBlocks(TaskScheduler* scheduler, const ElementGather& gather, const Mat12Array& hessians,
                      const double* diagonal, double* blocks);

}  // namespace kelvo::materials
