// Evaluation of a soft body's element energies, gradients and Hessians (the assembly share of a
// Newton iteration), for 1k, 10k and 100k tetrahedra on 1 and 8 worker threads.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "../tests/cpp/engine/materials/block_mesh.h"
#include "energies/materials/element_material.h"
#include "energies/materials/soft_elements.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace {

using namespace kelvo::materials;

struct Body {
  std::vector<double> deformed;
  materials_test::BlockMesh mesh;
  TetRestArray rest;
  std::vector<ElementMaterial> materials;
  SoftElementSet set;
};

// A block of n^3 cubes, six tetrahedra each, slightly deformed.
Body MakeBody(int n, kelvo::SoftMaterialType type) {
  Body b;
  b.mesh = materials_test::MakeBlockMesh(n, 0.01);
  kelvo::Error error;
  ComputeTetRests(kelvo::Span<const double>(b.mesh.positions.data(), b.mesh.positions.size()),
                  kelvo::Span<const int32_t>(b.mesh.tets.data(), b.mesh.tets.size()), b.rest, error);
  kelvo::SoftMaterialParams params;
  params.type = type;
  MakeElementMaterials(params, nullptr, int32_t(b.rest.size()), b.materials, error);
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-0.002, 0.002);
  b.deformed = b.mesh.positions;
  for (double& p : b.deformed) p += u(rng);
  b.set.tets = kelvo::Span<const int32_t>(b.mesh.tets.data(), b.mesh.tets.size());
  b.set.rest = kelvo::Span<const TetRest>(b.rest.data(), b.rest.size());
  b.set.materials = kelvo::Span<const ElementMaterial>(b.materials.data(), b.materials.size());
  return b;
}

// range(0): cubes per side (5, 12, 26: about 1k, 10k and 100k tetrahedra); range(1): workers;
// range(2): material type.
void BM_SoftElementsHessian(benchmark::State& state) {
  const Body body = MakeBody(int(state.range(0)), kelvo::SoftMaterialType(state.range(2)));
  kelvo::TaskScheduler scheduler(int(state.range(1)) - 1);  // the calling thread works too
  ElementBuffers buffers;
  std::vector<double> gradient(body.deformed.size());
  for (auto _ : state) {
    EvaluateSoftElements(&scheduler, body.set, body.deformed.data(), SoftElementTerms{}, EvalLevel::kHessian, buffers);
    std::fill(gradient.begin(), gradient.end(), 0.0);
    AccumulateElementGradients(body.set, buffers.gradient, gradient.data());
    benchmark::DoNotOptimize(SumElementEnergies(&scheduler, buffers.energy));
  }
  state.counters["elements"] = double(body.rest.size());
  state.counters["elements/s"] =
      benchmark::Counter(double(body.rest.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int type : {int(kelvo::SoftMaterialType::NEO_HOOKEAN), int(kelvo::SoftMaterialType::ARAP)})
    for (int side : {5, 12, 26})
      for (int workers : {1, 8}) b->Args({side, workers, type});
}

BENCHMARK(BM_SoftElementsHessian)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
