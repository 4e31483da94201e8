#include "energies/materials/soft_elements.h"

#include <algorithm>
#include <limits>

#include "kelvo_core/utils/task_scheduler.h"
#include "solver/chunks.h"

namespace kelvo::materials {

namespace {

// Whether the terms damp: a previous state and a time step to take velocities over.
bool Damped(const SoftElementTerms& terms) { return terms.previousPositions != nullptr && terms.timeStep > 0.0; }

// EvaluateSoftElement, with the Hessian (kHessian) added to `sink`'s blocks when it is not null: then the elastic
// term must add to blocks (ElasticAddsToBlocks) and the damping be lumped mass damping or none (SinkTakes), whose
// diagonal term goes to the sink's diagonal. `keep` (not null) gets the element's deformation gradient (9 values,
// column by column). With `kept` (such values kept at these positions; a sink wanting neither the energy nor the
// gradient), only the Hessian: no nodes are read.
void EvaluateElement(const SoftElementSet& set, int32_t element, const double* positions, const SoftElementTerms& terms,
                     EvalLevel level, ElementBlockSink* sink, ElementResult& out, double* keep = nullptr,
                     const double* kept = nullptr) {
  out.energy = 0.0;
  // The gradient's twelve values cleared as three four-value stores: GCC makes setZero() here a `rep stos`, whose
  // start costs more than the stores (once per element and pass).
  using Four = double __attribute__((vector_size(32), aligned(8), may_alias));
  for (int i = 0; i < 12; i += 4) *reinterpret_cast<Four*>(out.gradient.data() + i) = Four{0.0, 0.0, 0.0, 0.0};
  const bool toSink = sink != nullptr && level == EvalLevel::kHessian;
  if (level == EvalLevel::kHessian && !toSink) out.hessian.setZero();  // (not read below that level)
  out.sink = toSink ? sink : nullptr;
  const TetRest& rest = set.rest[element];
  const ElementMaterial& material = set.GetMaterial(element);
  const bool damped = Damped(terms);
  const bool lumped = damped && terms.massDamping > 0.0 && terms.massKind == MassMatrixKind::kLumped;
  if (toSink) sink->diagonal = lumped ? LumpedMassDampingDiagonal(terms.density * rest.volume / 4.0, terms.massDamping,
                                                                   terms.timeStep)
                                      : 0.0;
  if (kept != nullptr) {
    // (lumped mass damping's Hessian is the sink's diagonal, and its energy and gradient are not wanted)
    if (terms.elastic) AddElasticEnergyAt(rest, material, Eigen::Map<const Mat3>(kept), level, out, terms.projectHessian);
    out.sink = nullptr;
    return;
  }
  const int32_t* tet = set.tets.data + 4 * size_t(element);
  const Vec12 nodes = GatherElementNodes(positions, tet);
  if (terms.elastic) {
    const Mat3 F = DeformationGradient(rest, nodes);
    if (keep != nullptr) std::copy(F.data(), F.data() + 9, keep);
    AddElasticEnergyAt(rest, material, F, level, out, terms.projectHessian);
  }
  out.sink = nullptr;
  if (!damped || (terms.massDamping <= 0.0 && terms.stiffnessDamping <= 0.0)) return;
  const Vec12 previous = GatherElementNodes(terms.previousPositions, tet);
  if (lumped) {
    // (its Hessian, with a sink, already in the sink's diagonal)
    const EvalLevel damping = !toSink ? level : sink->gradient ? EvalLevel::kGradient : EvalLevel::kEnergy;
    AddLumpedMassDamping(terms.density * rest.volume / 4.0, terms.massDamping, terms.timeStep, nodes, previous, damping,
                         out);
  } else if (terms.massDamping > 0.0) {
    AddMassDamping(ElementMassMatrix(terms.massKind, terms.density, rest.volume), terms.massDamping, terms.timeStep,
                   nodes, previous, level, out);
  }
  if (terms.stiffnessDamping > 0.0) {
    AddStiffnessDamping(rest, material.GetRestStiffness(), terms.stiffnessDamping, terms.timeStep,
                        terms.stiffnessDampingGeometricTerm, nodes, previous, level, out);
  }
}

// Whether every element's Hessian can go to a sink: an elastic term that adds to blocks, and no damping but lumped
// mass damping.
bool SinkTakes(const SoftElementSet& set, const SoftElementTerms& terms) {
  if (!terms.elastic) return false;
  const bool damped = Damped(terms);
  if (damped && (terms.stiffnessDamping > 0.0 || (terms.massDamping > 0.0 && terms.massKind != MassMatrixKind::kLumped))) {
    return false;
  }
  for (size_t m = 0; m < set.materials.size; ++m) {
    if (!ElasticAddsToBlocks(set.materials[m])) return false;
  }
  return true;
}

}  // namespace

void EvaluateSoftElement(const SoftElementSet& set, int32_t element, const double* positions,
                         const SoftElementTerms& terms, EvalLevel level, ElementResult& out) {
  EvaluateElement(set, element, positions, terms, level, nullptr, out);
}

int32_t SerialElements() { return int32_t(solver::kMinSharedChunks) * kElementChunk; }

void EvaluateSoftElements(TaskScheduler* scheduler, const SoftElementSet& set, const double* positions,
                          const SoftElementTerms& terms, EvalLevel level, ElementBuffers& out) {
  const int32_t n = set.GetNumElements();
  out.energy.resize(size_t(n));
  out.gradient.resize(level == EvalLevel::kEnergy ? 0 : size_t(n));
  out.hessian.resize(level == EvalLevel::kHessian ? size_t(n) : 0);
  ScopedTaskScheduler scope(scheduler);
  solver::ForChunks(size_t(n), size_t(kElementChunk), [&](size_t begin, size_t end) {
    ElementResult result;
    for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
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
  solver::ForEachIndex(size_t(blocks), 1, [&](size_t b) {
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

namespace {

// Free nodes per chunk of the parallel gathers.
constexpr int32_t kGatherChunk = 128;

template <typename F>
void ForNodeChunks(TaskScheduler* scheduler, int32_t n, const F& f) {
  ScopedTaskScheduler scope(scheduler);
  solver::ForChunks(size_t(n), size_t(kGatherChunk), [&](size_t begin, size_t end) { f(int32_t(begin), int32_t(end)); });
}

}  // namespace

void BuildElementGather(const SoftElementSet& set, int32_t numNodes, const uint8_t* free, ElementGather& out) {
  const int32_t numElements = set.GetNumElements();
  const int32_t* tets = set.tets.data;
  out.numNodes = numNodes;
  // Corners per node, by counting: the elements come out ascending.
  out.cornerStart.assign(size_t(numNodes) + 1, 0);
  for (int32_t c = 0; c < 4 * numElements; ++c) ++out.cornerStart[size_t(tets[c]) + 1];
  for (int32_t n = 0; n < numNodes; ++n) out.cornerStart[size_t(n) + 1] += out.cornerStart[size_t(n)];
  out.corners.resize(size_t(4) * size_t(numElements));
  {
    std::vector<int32_t> next(out.cornerStart.begin(), out.cornerStart.end() - 1);
    for (int32_t c = 0; c < 4 * numElements; ++c) out.corners[size_t(next[size_t(tets[c])]++)] = c;
  }
  out.freeIndex.assign(size_t(numNodes), -1);
  int32_t numFree = 0;
  for (int32_t n = 0; n < numNodes; ++n) {
    if (free == nullptr || free[n]) out.freeIndex[size_t(n)] = numFree++;
  }
  // Blocks: per free node, the free nodes of its elements, ascending.
  out.rowStart.assign(1, 0);
  out.columns.clear();
  for (int32_t n = 0; n < numNodes; ++n) {
    if (out.freeIndex[size_t(n)] < 0) continue;
    const size_t first = out.columns.size();
    for (int32_t k = out.cornerStart[size_t(n)]; k < out.cornerStart[size_t(n) + 1]; ++k) {
      const int32_t* tet = tets + 4 * (out.corners[size_t(k)] / 4);
      for (int b = 0; b < 4; ++b) {
        if (out.freeIndex[size_t(tet[b])] >= 0) out.columns.push_back(out.freeIndex[size_t(tet[b])]);
      }
    }
    std::sort(out.columns.begin() + std::ptrdiff_t(first), out.columns.end());
    out.columns.erase(std::unique(out.columns.begin() + std::ptrdiff_t(first), out.columns.end()), out.columns.end());
    out.rowStart.push_back(int32_t(out.columns.size()));
  }
  // Sources per block, by counting over the corners in element order.
  auto blockOf = [&](int32_t row, int32_t column) {
    const auto begin = out.columns.begin() + out.rowStart[size_t(row)];
    const auto end = out.columns.begin() + out.rowStart[size_t(row) + 1];
    return int32_t(std::lower_bound(begin, end, column) - out.columns.begin());
  };
  auto forSources = [&](const auto& visit) {
    for (int32_t n = 0; n < numNodes; ++n) {
      const int32_t row = out.freeIndex[size_t(n)];
      if (row < 0) continue;
      for (int32_t k = out.cornerStart[size_t(n)]; k < out.cornerStart[size_t(n) + 1]; ++k) {
        const int32_t corner = out.corners[size_t(k)];
        const int32_t e = corner / 4, a = corner % 4;
        for (int b = 0; b < 4; ++b) {
          const int32_t column = out.freeIndex[size_t(tets[4 * e + b])];
          if (column >= 0) visit(blockOf(row, column), 16 * e + 4 * a + b);
        }
      }
    }
  };
  out.sourceStart.assign(out.columns.size() + 1, 0);
  forSources([&](int32_t block, int32_t) { ++out.sourceStart[size_t(block) + 1]; });
  for (size_t k = 0; k < out.columns.size(); ++k) out.sourceStart[k + 1] += out.sourceStart[k];
  out.sources.resize(size_t(out.sourceStart.back()));
  out.elementBlocks.assign(size_t(16) * size_t(numElements), -1);
  std::vector<int32_t> next(out.sourceStart.begin(), out.sourceStart.end() - 1);
  forSources([&](int32_t block, int32_t source) {
    out.sources[size_t(next[size_t(block)]++)] = source;
    out.elementBlocks[size_t(source)] = block;
  });
  out.mirror.resize(out.columns.size());
  for (int32_t row = 0; row < out.NumFreeNodes(); ++row) {
    for (int32_t k = out.rowStart[size_t(row)]; k < out.rowStart[size_t(row) + 1]; ++k) {
      out.mirror[size_t(k)] = blockOf(out.columns[size_t(k)], row);
    }
  }
}

// The loop over the elements' chunks that a pass on the calling thread stands for (EvaluateSoftElements), counted
// as that loop: a step's choice of threads (solver::LoopSizes) sees the same loops on one thread as on many.
namespace {
void SawElementLoop(int32_t n) { solver::LoopSizes::Saw((size_t(n) + kElementChunk - 1) / kElementChunk); }
}  // namespace

void EvaluateSoftElementsIntoBlocks(const SoftElementSet& set, const ElementGather& gather, const double* positions,
                                    const SoftElementTerms& terms, const double* diagonal, ElementBuffers& out,
                                    double* blocks, const double* deformations) {
  const int32_t n = set.GetNumElements();
  SawElementLoop(n);
  // Elements that add their Hessian to the blocks themselves (with the damping's diagonal term) leave no element
  // Hessian to copy, and no gradient when it is not wanted.
  const bool sinks = SinkTakes(set, terms);
  const bool gradients = terms.gradient || !sinks;
  // (then, with the deformation gradients and energies kept at these positions, no energy either)
  const bool reuse = deformations != nullptr && !gradients && out.energy.size() == size_t(n);
  out.energy.resize(size_t(n));
  out.gradient.resize(gradients ? size_t(n) : 0);
  out.hessian.clear();
  const int32_t numFree = gather.NumFreeNodes();
  // (with a sink, only the blocks on and above the diagonal take values: the others are made from them below)
  for (int32_t row = 0; row < numFree; ++row) {
    int32_t k = gather.rowStart[size_t(row)];
    const int32_t end = gather.rowStart[size_t(row) + 1];
    if (sinks) {
      while (k < end && gather.columns[size_t(k)] < row) ++k;
    }
    std::fill(blocks + 9 * size_t(k), blocks + 9 * size_t(end), 0.0);
    for (; diagonal != nullptr && k < end; ++k) {
      if (gather.columns[size_t(k)] != row) continue;
      for (int i = 0; i < 3; ++i) blocks[9 * size_t(k) + 4 * size_t(i)] = diagonal[row];
    }
  }
  ElementResult result;
  ElementBlockSink sink;
  sink.blocks = blocks;
  sink.gradient = gradients;
  sink.energy = !reuse;
  for (int32_t e = 0; e < n; ++e) {
    const int32_t* slots = gather.elementBlocks.data() + 16 * size_t(e);
    sink.slots = slots;
    if (reuse) {
      EvaluateElement(set, e, positions, terms, EvalLevel::kHessian, &sink, result, nullptr, deformations + 9 * size_t(e));
      continue;
    }
    EvaluateElement(set, e, positions, terms, EvalLevel::kHessian, sinks ? &sink : nullptr, result);
    out.energy[size_t(e)] = result.energy;
    if (gradients) out.gradient[size_t(e)] = result.gradient;
    if (sinks) continue;
    // (the sixteen blocks unrolled: each one's place in the element Hessian a constant)
    const double* h = result.hessian.data();
#pragma GCC unroll 16
    for (int ab = 0; ab < 16; ++ab) {
      if (slots[ab] < 0) continue;
      double* block = blocks + 9 * size_t(slots[ab]);
      const double* source = h + 12 * 3 * (ab % 4) + 3 * (ab / 4);  // rows of corner a, columns of corner b
#pragma GCC unroll 3
      for (int j = 0; j < 3; ++j)  // (down the Hessian's columns: its storage order)
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) block[3 * i + j] += source[12 * j + i];
    }
  }
  // The sink filled the blocks above the diagonal alone: each one below is the transpose of its mirror.
  for (int32_t row = 0; sinks && row < numFree; ++row) {
    for (int32_t k = gather.rowStart[size_t(row)]; k < gather.rowStart[size_t(row) + 1]; ++k) {
      if (gather.columns[size_t(k)] >= row) break;
      const double* from = blocks + 9 * size_t(gather.mirror[size_t(k)]);
      double* to = blocks + 9 * size_t(k);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) to[3 * i + j] = from[3 * j + i];
    }
  }
}

void EvaluateSoftElementsIntoGradient(const SoftElementSet& set, int32_t numNodes, const double* positions,
                                      const SoftElementTerms& terms, ElementBuffers& out, double* gradient,
                                      double* deformations) {
  const int32_t n = set.GetNumElements();
  SawElementLoop(n);
  out.energy.resize(size_t(n));
  out.gradient.clear();
  out.hessian.clear();
  std::fill(gradient, gradient + 3 * size_t(numNodes), 0.0);
  ElementResult result;
  for (int32_t e = 0; e < n; ++e) {
    EvaluateElement(set, e, positions, terms, EvalLevel::kGradient, nullptr, result,
                    deformations != nullptr ? deformations + 9 * size_t(e) : nullptr);
    out.energy[size_t(e)] = result.energy;
    const int32_t* tet = set.tets.data + 4 * size_t(e);
    for (int a = 0; a < 4; ++a) {
      double* node = gradient + 3 * size_t(tet[a]);
      for (int i = 0; i < 3; ++i) node[i] += result.gradient[3 * a + i];
    }
  }
}

void GatherNodeGradients(TaskScheduler* scheduler, const ElementGather& gather, const Vec12Array& gradients,
                         double* gradient) {
  ForNodeChunks(scheduler, gather.numNodes, [&](int32_t begin, int32_t end) {
    for (int32_t n = begin; n < end; ++n) {
      double sum[3] = {0.0, 0.0, 0.0};
      for (int32_t k = gather.cornerStart[size_t(n)]; k < gather.cornerStart[size_t(n) + 1]; ++k) {
        const int32_t corner = gather.corners[size_t(k)];
        const Vec12& g = gradients[size_t(corner / 4)];
        for (int i = 0; i < 3; ++i) sum[i] += g[3 * (corner % 4) + i];
      }
      for (int i = 0; i < 3; ++i) gradient[3 * size_t(n) + size_t(i)] = sum[i];
    }
  });
}

void GatherNodeBlocks(TaskScheduler* scheduler, const ElementGather& gather, const Mat12Array& hessians,
                      const double* diagonal, double* blocks) {
  ForNodeChunks(scheduler, gather.NumFreeNodes(), [&](int32_t begin, int32_t end) {
    for (int32_t row = begin; row < end; ++row) {
      for (int32_t k = gather.rowStart[size_t(row)]; k < gather.rowStart[size_t(row) + 1]; ++k) {
        Mat3 sum = Mat3::Zero();
        if (diagonal != nullptr && gather.columns[size_t(k)] == row) sum.diagonal().setConstant(diagonal[row]);
        for (int32_t s = gather.sourceStart[size_t(k)]; s < gather.sourceStart[size_t(k) + 1]; ++s) {
          const int32_t source = gather.sources[size_t(s)];
          const int32_t a = (source / 4) % 4, b = source % 4;
          sum += hessians[size_t(source / 16)].block<3, 3>(3 * a, 3 * b);
        }
        Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(blocks + 9 * size_t(k)) = sum;
      }
    }
  });
}

}  // namespace kelvo::materials
