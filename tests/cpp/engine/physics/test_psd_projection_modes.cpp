// The PSD projection modes on a stiff Neo-Hookean cube squeezed to 30 % of its height between its held
// top and bottom faces and released (the exact Hessian of the squeezed elements is indefinite): per mode,
// the step statistics' projected Hessian assemblies and retried iterations, convergence, and the same
// solution whatever the Hessian's form.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bodies/soft/soft_body.h"
#include "physics_test_util.h"

namespace {

using namespace physics_test;
using kelvo::PsdProjectionMode;

struct StepRecord {
  kelvo::ConvergenceStatus status;
  int iterations, projected, retried;
};

struct Squeeze {
  std::vector<StepRecord> steps;
  std::vector<double> positions;
};

Squeeze SqueezedCube(PsdProjectionMode mode) {
  PhysicsWorld world;
  kelvo::Error e;
  WorldSettings settings = world.GetSettings();
  settings.nonLinearSolver.psdProjMode = mode;
  settings.nonLinearSolver.maxIter = 100;
  world.SetSettings(settings, e);
  // A 20 cm cube of 2 x 2 x 2 cells, six tetrahedra each.
  const int n = 2;
  const double side = 0.2;
  SoftBodyDesc desc;
  auto id = [&](int i, int j, int k) { return int32_t(i + (n + 1) * (j + (n + 1) * k)); };
  for (int k = 0; k <= n; ++k) {
    for (int j = 0; j <= n; ++j) {
      for (int i = 0; i <= n; ++i) {
        desc.positions.insert(desc.positions.end(), {side * i / n, side * j / n, side * k / n});
      }
    }
  }
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        for (int32_t c : BoxTetrahedra()) desc.tets.push_back(id(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1)));
      }
    }
  }
  desc.material.type = kelvo::SoftMaterialType::NEO_HOOKEAN;
  desc.material.neoHookean.youngsModulus = 1e6;
  desc.material.neoHookean.poissonRatio = 0.45;
  const SoftBodyId body = world.CreateSoftBody(desc, e);
  EXPECT_TRUE(e.IsOK()) << (e.message ? e.message : "");
  SoftBody& soft = *world.FindSoft(body, e);
  for (int32_t i = 0; i < soft.NumNodes(); ++i) {
    double& y = soft.positions[size_t(i) * 3 + 1];
    soft.fixed[size_t(i)] = y == 0.0 || y == side;
    y *= 0.3;
  }
  Squeeze out;
  for (int step = 0; step < 3; ++step) {
    world.Step(0.1, e);
    EXPECT_TRUE(e.IsOK()) << (e.message ? e.message : "");
    const StepStatistics& s = world.GetStatistics();
    out.steps.push_back(StepRecord{s.status, s.iterations, s.projectedHessians, s.retriedIterations});
  }
  out.positions = soft.positions;
  return out;
}

TEST(PsdProjectionModes, SqueezedNeoHookeanCube) {
  const Squeeze reference = SqueezedCube(PsdProjectionMode::ALWAYS);
  for (const PsdProjectionMode mode : {PsdProjectionMode::NEVER, PsdProjectionMode::ALWAYS,
                                       PsdProjectionMode::IF_FAIL_RETRY, PsdProjectionMode::IF_FAIL_ALWAYS}) {
    SCOPED_TRACE(int(mode));
    const Squeeze s = mode == PsdProjectionMode::ALWAYS ? reference : SqueezedCube(mode);
    bool converged = true;
    int retried = 0;
    for (const StepRecord& r : s.steps) {
      converged = converged && r.status == kelvo::ConvergenceStatus::CONVERGED;
      retried += r.retried;
      switch (mode) {
        case PsdProjectionMode::NEVER:  // exact Hessians only, nothing retried
          EXPECT_EQ(r.projected, 0);
          EXPECT_EQ(r.retried, 0);
          break;
        case PsdProjectionMode::ALWAYS:  // one projected assembly per Newton iteration
          EXPECT_EQ(r.projected, r.iterations);
          EXPECT_EQ(r.retried, 0);
          break;
        case PsdProjectionMode::IF_FAIL_RETRY:  // projected only to retry a failed iteration
          EXPECT_EQ(r.projected, r.retried);
          break;
        default:  // projected from the first failure on: at most one retry a step
          EXPECT_LE(r.retried, 1);
          EXPECT_EQ(r.projected > 0, r.retried > 0);
          EXPECT_LE(r.projected, r.iterations + r.retried);
          break;
      }
    }
    if (mode == PsdProjectionMode::NEVER) {
      // Exact Newton meets a point without descent direction: that step stops short.
      EXPECT_FALSE(converged);
      continue;
    }
    EXPECT_TRUE(converged);
    if (mode != PsdProjectionMode::ALWAYS) {
      EXPECT_GT(retried, 0);  // the exact Hessian failed somewhere
    }
    // The same minimiser (to the solve's tolerance).
    double difference = 0.0;
    for (size_t i = 0; i < s.positions.size(); ++i) {
      difference = std::max(difference, std::fabs(s.positions[i] - reference.positions[i]));
    }
    EXPECT_LT(difference, 1e-4);
  }
}

}  // namespace
