// Cost of one implicit step of the rigid-body core: N boxes resting on a plane (body-steps per
// second as items per second; growth with N), and a stack of 10 equal cubes. Default solver
// settings (4 Newton iterations at most), 1/60 s.

#include <benchmark/benchmark.h>

#include <cmath>

#include <memory>

#include "kelvo_core/utils/task_scheduler.h"
#include "physics/world.h"

namespace {

using namespace kelvo::physics;

// range(0) boxes; range(1) worker threads beside the calling thread.
void BM_StepRestingBoxes(benchmark::State& state) {
  const int n = int(state.range(0));
  std::unique_ptr<kelvo::TaskScheduler> scheduler;
  if (state.range(1) > 0) scheduler = std::make_unique<kelvo::TaskScheduler>(int(state.range(1)));
  kelvo::ScopedTaskScheduler scope(scheduler.get());
  PhysicsWorld world;
  kelvo::Error error;
  RigidBodyDesc ground;
  ground.shape = Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.0, error);
  ground.isStatic = true;
  world.CreateBody(ground, error);
  RigidBodyDesc box;
  box.shape = Shape::CreateBox(kelvo::Real3{{0.25, 0.25, 0.25}}, error);
  const int side = int(std::ceil(std::sqrt(double(n))));
  for (int i = 0; i < n; ++i) {
    box.worldFromLocal.translation = kelvo::Real3{{0.75 * (i % side), 0.25, 0.75 * (i / side)}};
    world.CreateBody(box, error);
  }
  const double dt = 1.0 / 60;
  for (int i = 0; i < 30; ++i) world.Step(dt, error);  // settle into resting contact
  if (!error.IsOK()) state.SkipWithError(error.message);
  for (auto _ : state) {
    world.Step(dt, error);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["contacts"] = world.GetStatistics().numContacts;
  state.counters["iterations"] = world.GetStatistics().iterations;
}

BENCHMARK(BM_StepRestingBoxes)
    ->ArgsProduct({{100, 1000, 10000}, {0, 8}})
    ->ArgNames({"boxes", "workers"})
    ->Unit(benchmark::kMicrosecond);

void BM_StepCubeStack(benchmark::State& state) {
  PhysicsWorld world;
  kelvo::Error error;
  RigidBodyDesc ground;
  ground.shape = Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.0, error);
  ground.isStatic = true;
  world.CreateBody(ground, error);
  RigidBodyDesc cube;
  cube.shape = Shape::CreateBox(kelvo::Real3{{0.5, 0.5, 0.5}}, error);
  const double gap = kelvo::ContactParams{}.penaltyThresholdDefault;
  for (int i = 0; i < 10; ++i) {
    cube.worldFromLocal.translation = kelvo::Real3{{0.0, 0.5 + i + (i + 1) * gap, 0.0}};
    world.CreateBody(cube, error);
  }
  const double dt = 1.0 / 60;
  for (int i = 0; i < 60; ++i) world.Step(dt, error);
  if (!error.IsOK()) state.SkipWithError(error.message);
  for (auto _ : state) {
    world.Step(dt, error);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 10);
  state.counters["contacts"] = world.GetStatistics().numContacts;
  state.counters["iterations"] = world.GetStatistics().iterations;
}

BENCHMARK(BM_StepCubeStack)->Unit(benchmark::kMicrosecond);

}  // namespace
