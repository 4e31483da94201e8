// Cost of the contact samples that carry a face's load out to its edges and corners, side by side
// with samples at the triangles' quadrature points alone (the contact integration before faces
// reached their edges, rebuilt here as the reference): N cubes of 12 triangles (half size 0.25 m)
// resting on a plane, 1/60 s steps, default solver settings, the element type P1Q3. Each row
// reports the boundary samples per box, the contact terms and pressed samples of a step and the
// Newton iterations per step.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bodies/rigid/rigid_body.h"
#include "collision/boundary_samples.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "world/world.h"

namespace {

using namespace kelvo::physics;

constexpr double kHalfSize = 0.25;
constexpr double kPitch = 0.75;
constexpr double kDt = 1.0 / 60;
constexpr int kSettleSteps = 30;

enum Samples { kQuadratureOnly = 0, kFaces = 1 };

// The reference: each triangle's P1Q3 quadrature points, weighted by its area, nothing on its edges.
std::shared_ptr<const BoundarySamples> QuadratureOnly(const Shape& shape) {
  auto out = std::make_shared<BoundarySamples>();
  const auto vertices = shape.GetBoundaryVertices();
  const auto triangles = shape.GetBoundaryTriangles();
  const auto rule = TriangleQuadrature(kelvo::ActorBoundaryElementType::P1Q3);
  for (size_t t = 0; t < triangles.size / 3; ++t) {
    const kelvo::Real3& a = vertices[size_t(triangles[3 * t])];
    const kelvo::Real3& b = vertices[size_t(triangles[3 * t + 1])];
    const kelvo::Real3& c = vertices[size_t(triangles[3 * t + 2])];
    const kelvo::Real3 n = kelvo::Cross(b - a, c - a);
    for (const TriangleQuadraturePoint& q : rule) {
      out->points.push_back(a * q.barycentric[0] + b * q.barycentric[1] + c * q.barycentric[2]);
      out->normals.push_back(kelvo::Normalize(n));
      out->weights.push_back(q.weight * 0.5 * kelvo::Length(n));
      out->elements.push_back(int32_t(t));
      out->parametric.push_back(q.barycentric);
    }
  }
  out->neighbourBegin.assign(out->Size() + 1, 0);
  return out;
}

// range(0) boxes; range(1) the Samples; range(2) worker threads beside the calling thread.
void BM_RestingBoxesByContactSamples(benchmark::State& state) {
  const int n = int(state.range(0));
  kelvo::TaskScheduler scheduler(int(state.range(2)));
  kelvo::ScopedTaskScheduler scope(&scheduler);
  PhysicsWorld world;
  kelvo::Error error;
  RigidBodyDesc ground;
  ground.shape = Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.0, error);
  ground.isStatic = true;
  world.CreateBody(ground, error);
  RigidBodyDesc box;
  box.shape = Shape::CreateBox(kelvo::Real3{{kHalfSize, kHalfSize, kHalfSize}}, error);
  const auto reference = QuadratureOnly(*box.shape);
  const int side = int(std::ceil(std::sqrt(double(n))));
  size_t samples = 0;
  for (int i = 0; i < n; ++i) {
    box.worldFromLocal.translation = kelvo::Real3{{kPitch * (i % side), kHalfSize, kPitch * (i / side)}};
    const BodyId id = world.CreateBody(box, error);
    PhysicsWorld::Body* body = world.DynamicBody(id);
    if (body == nullptr) break;
    if (state.range(1) == kQuadratureOnly) body->samples = reference;
    samples = body->samples->Size();
  }
  for (int i = 0; i < kSettleSteps; ++i) world.Step(kDt, error);
  if (!error.IsOK()) state.SkipWithError(error.message);
  double iterations = 0.0;
  for (auto _ : state) {
    world.Step(kDt, error);
    iterations += world.GetStatistics().iterations;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["samples_per_box"] = double(samples);
  state.counters["candidates"] = world.GetStatistics().numContactCandidates;
  state.counters["contacts"] = world.GetStatistics().numContacts;
  state.counters["iterations"] = iterations / double(state.iterations());  // Newton iterations per step
}

BENCHMARK(BM_RestingBoxesByContactSamples)
    ->ArgsProduct({{1000}, {kQuadratureOnly, kFaces}, {0, 8}})
    ->ArgNames({"boxes", "faces", "workers"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
