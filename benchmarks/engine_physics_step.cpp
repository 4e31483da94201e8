// Cost of one implicit step of the rigid-body core: N boxes or spheres resting on a plane
// (body-steps per second as items per second; growth with N; 0, 1, 7 and 8 worker threads), and a
// stack of 10 equal cubes. Default solver settings (4 Newton iterations at most), 1/60 s.
//
// The resting scenes also report `serial_share` (from a few steps after the timed ones): the part of
// the stepping thread's CPU time spent outside the loops that workers could share (with workers,
// where it waits in a loop it spins, so this is about the share of the step's wall-clock time outside
// the loops). With 0 workers they report `amdahl_8` too, the speedup on 8 threads that share implies
// (1 / (s + (1 - s) / 8)).
//
// BM_ParallelCapacity is the reference for the speedups on this machine: work that only computes
// (no memory traffic, no serial part), in the same loops on the same scheduler, on 0 and 8 workers.
// On a shared or virtual machine whose cores are busy elsewhere it falls well short of 9.
//
// When CMake finds MuJoCo (Debian's libmujoco-dev), the same scenes run in it beside ours, at the
// same time step, so one run prints both rates (BM_MuJoCo*). MuJoCo steps on one thread. When it finds
// Bullet (Debian's libbullet-dev), the same scenes run in Bullet too (BM_Bullet*: its double-precision
// build, one thread, sequential-impulse solver at its default 10 iterations, bodies kept awake). The
// same model in both: box half size, mass (density 1000 kg/m^3), Coulomb friction 0.5 between a body and
// the ground or another body (Bullet multiplies the two bodies' coefficients: each gets sqrt(0.5)), no
// restitution, gravity 9.8 m/s^2, the same dt. What differs is the contact model: ours a smooth penalty
// with a 1 mm threshold (the stack starts with that gap between cubes), Bullet's hard contacts with its
// 4 cm collision margin.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "kelvo_core/utils/task_scheduler.h"
#include "world/world.h"

#ifdef KELVO_HAVE_MUJOCO
#include <iomanip>
#include <sstream>
#include <string>

#include "mujoco_scene.h"
#endif

#ifdef KELVO_HAVE_BULLET
#include "bullet_scene.h"
#endif

namespace {

using namespace kelvo::physics;

// The scene both engines run: bodies of half size 0.25 m on a square grid of pitch 0.75 m, resting
// on the ground (y up here, z up in MuJoCo), density 1000 kg/m^3.
enum BodyKind { kBoxes = 0, kSpheres = 1 };
constexpr double kHalfSize = 0.25;
constexpr double kPitch = 0.75;
constexpr double kDt = 1.0 / 60;
constexpr int kSettleSteps = 30;
constexpr int kShareSteps = 10;  // steps the serial share is measured over (untimed)

struct GridCell {
  double a, b;  // the two horizontal coordinates
};
GridCell Cell(int i, int n) {
  const int side = int(std::ceil(std::sqrt(double(n))));
  return GridCell{kPitch * (i % side), kPitch * (i / side)};
}

// range(0) bodies; range(1) worker threads beside the calling thread; range(2) the BodyKind.
void BM_StepRestingBodies(benchmark::State& state) {
  const int n = int(state.range(0));
  const int workers = int(state.range(1));
  // (with 0 workers too: the linear solver's loops are counted as shareable only with a scheduler)
  kelvo::TaskScheduler scheduler(workers);
  kelvo::ScopedTaskScheduler scope(&scheduler);
  PhysicsWorld world;
  kelvo::Error error;
  RigidBodyDesc ground;
  ground.shape = Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.0, error);
  ground.isStatic = true;
  world.CreateBody(ground, error);
  RigidBodyDesc body;
  body.shape = state.range(2) == kSpheres ? Shape::CreateSphere(kHalfSize, error)
                                          : Shape::CreateBox(kelvo::Real3{{kHalfSize, kHalfSize, kHalfSize}}, error);
  for (int i = 0; i < n; ++i) {
    const GridCell c = Cell(i, n);
    body.worldFromLocal.translation = kelvo::Real3{{c.a, kHalfSize, c.b}};
    world.CreateBody(body, error);
  }
  for (int i = 0; i < kSettleSteps; ++i) world.Step(kDt, error);  // settle into resting contact
  if (!error.IsOK()) state.SkipWithError(error.message);
  double iterations = 0.0;
  for (auto _ : state) {
    world.Step(kDt, error);
    iterations += world.GetStatistics().iterations;
    benchmark::ClobberMemory();
  }
  // The serial share from steps of their own after the timed ones: its clock reads (two system calls
  // per shared loop) would otherwise count in the time per step.
  int64_t inSharedLoops = 0, cpu = 0;
  kelvo::TaskScheduler::ThreadState& thread = kelvo::TaskScheduler::GetThreadState();
  for (int i = 0; i < kShareSteps; ++i) {
    thread.sharedLoopNanoseconds = &inSharedLoops;
    const int64_t start = kelvo::ThreadCpuNanoseconds();
    world.Step(kDt, error);
    cpu += kelvo::ThreadCpuNanoseconds() - start;
    thread.sharedLoopNanoseconds = nullptr;
  }
  if (cpu > 0) {
    const double serial = 1.0 - double(inSharedLoops) / double(cpu);
    state.counters["serial_share"] = serial;
    if (workers == 0) state.counters["amdahl_8"] = 1.0 / (serial + (1.0 - serial) / 8.0);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["contacts"] = world.GetStatistics().numContacts;
  state.counters["candidates"] = world.GetStatistics().numContactCandidates;  // contact terms of a step
  state.counters["iterations"] = iterations / double(state.iterations());  // Newton iterations per step
}

// (7 workers too for 1000 and 10000 boxes: with the calling thread, 8 threads, one a core on 8 cores, where 8
// workers make 9)
BENCHMARK(BM_StepRestingBodies)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1, 8}, {kBoxes, kSpheres}})
    ->Args({1000, 7, kBoxes})
    ->Args({10000, 7, kBoxes})
    ->ArgNames({"bodies", "workers", "spheres"})
    ->UseRealTime()  // the rates count wall-clock time, whatever the number of threads
    ->Unit(benchmark::kMicrosecond);

// range(0) worker threads beside the calling thread: 144 chunks of arithmetic, about 10 ms on one.
void BM_ParallelCapacity(benchmark::State& state) {
  kelvo::TaskScheduler scheduler(int(state.range(0)));
  kelvo::ScopedTaskScheduler scope(&scheduler);
  constexpr int kChunks = 144;
  std::vector<double> sums(kChunks);
  for (auto _ : state) {
    kelvo::ParallelForN("capacity", kChunks, 1, [&](int c) {
      double x = 1.0 + 1e-3 * c, sum = 0.0;
      for (int i = 0; i < 150000; ++i) {
        x = x * 0.999999 + 1e-6;
        sum += x;
      }
      sums[size_t(c)] = sum;
    });
    benchmark::DoNotOptimize(sums.data());
  }
}

BENCHMARK(BM_ParallelCapacity)->Arg(0)->Arg(7)->Arg(8)->ArgName("workers")->UseRealTime()->Unit(benchmark::kMicrosecond);

// range(0) worker threads beside the calling thread.
void BM_StepCubeStack(benchmark::State& state) {
  kelvo::TaskScheduler scheduler(int(state.range(0)));
  kelvo::ScopedTaskScheduler scope(&scheduler);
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
  for (int i = 0; i < 60; ++i) world.Step(kDt, error);
  if (!error.IsOK()) state.SkipWithError(error.message);
  double iterations = 0.0;
  for (auto _ : state) {
    world.Step(kDt, error);
    iterations += world.GetStatistics().iterations;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 10);
  state.counters["contacts"] = world.GetStatistics().numContacts;
  state.counters["candidates"] = world.GetStatistics().numContactCandidates;  // contact terms of a step
  state.counters["iterations"] = iterations / double(state.iterations());  // Newton iterations per step
}

BENCHMARK(BM_StepCubeStack)
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->ArgName("workers")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

#ifdef KELVO_HAVE_MUJOCO

// Room for the contacts of the resting scene (a box on a plane: 4) and their pyramid rows (4 each). This
// MuJoCo version allocates some constraint matrices densely (rows x rows), which bounds the scene size:
// at 1000 resting boxes mjData cannot be allocated any more.
std::string MjcfHeader(int n) {
  std::ostringstream xml;
  xml << std::setprecision(17) << "<mujoco><option timestep=\"" << kDt << "\" jacobian=\"sparse\"/>"
      << "<size nconmax=\"" << 4 * n + 16 << "\" njmax=\"" << 16 * n + 64 << "\"/>"
      << "<worldbody><geom type=\"plane\" size=\"0 0 1\"/>";
  return xml.str();
}

std::string MjcfRestingBodies(int n, bool spheres) {
  std::ostringstream xml;
  xml << MjcfHeader(n) << std::setprecision(17);
  for (int i = 0; i < n; ++i) {
    const GridCell c = Cell(i, n);
    xml << "<body pos=\"" << c.a << ' ' << c.b << ' ' << kHalfSize << "\"><freejoint/>";
    if (spheres) {
      xml << "<geom type=\"sphere\" size=\"" << kHalfSize << "\"/>";
    } else {
      xml << "<geom type=\"box\" size=\"" << kHalfSize << ' ' << kHalfSize << ' ' << kHalfSize << "\"/>";
    }
    xml << "</body>";
  }
  xml << "</worldbody></mujoco>";
  return xml.str();
}

std::string MjcfCubeStack() {
  std::ostringstream xml;
  xml << MjcfHeader(10) << std::setprecision(17);
  for (int i = 0; i < 10; ++i) {
    xml << "<body pos=\"0 0 " << 0.5 + i << "\"><freejoint/><geom type=\"box\" size=\"0.5 0.5 0.5\"/></body>";
  }
  xml << "</worldbody></mujoco>";
  return xml.str();
}

void RunMuJoCo(benchmark::State& state, const std::string& mjcf, int numBodies, int settleSteps) {
  MuJoCoScene scene(mjcf);
  if (!scene.error.empty()) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  for (int i = 0; i < settleSteps; ++i) mj_step(scene.model, scene.data);
  for (auto _ : state) {
    mj_step(scene.model, scene.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * numBodies);
  state.counters["contacts"] = scene.data->ncon;
}

// range(0) bodies; range(1) the BodyKind.
void BM_MuJoCoRestingBodies(benchmark::State& state) {
  const int n = int(state.range(0));
  RunMuJoCo(state, MjcfRestingBodies(n, state.range(1) == kSpheres), n, kSettleSteps);
}

BENCHMARK(BM_MuJoCoRestingBodies)
    ->ArgsProduct({{100, 1000, 10000}, {kBoxes, kSpheres}})
    ->ArgNames({"bodies", "spheres"})
    ->Unit(benchmark::kMicrosecond);

void BM_MuJoCoCubeStack(benchmark::State& state) { RunMuJoCo(state, MjcfCubeStack(), 10, 60); }

BENCHMARK(BM_MuJoCoCubeStack)->Unit(benchmark::kMicrosecond);

#endif  // KELVO_HAVE_MUJOCO

#ifdef KELVO_HAVE_BULLET

constexpr double kDensity = 1000.0;
constexpr double kPi = 3.14159265358979323846;
const double kBulletFriction = std::sqrt(0.5);  // per body: the product is the pair's coefficient

void RunBullet(benchmark::State& state, BulletScene& scene, int numBodies, int settleSteps) {
  for (int i = 0; i < settleSteps; ++i) scene.Step(kDt);
  for (auto _ : state) {
    scene.Step(kDt);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * numBodies);
  state.counters["contacts"] = scene.NumContacts();
}

// range(0) bodies; range(1) the BodyKind.
void BM_BulletRestingBodies(benchmark::State& state) {
  const int n = int(state.range(0));
  const bool spheres = state.range(1) == kSpheres;
  BulletScene scene;
  scene.SetGravity(0.0, -9.8, 0.0);
  scene.AddGround(kBulletFriction);
  const double mass = kDensity * (spheres ? 4.0 / 3.0 * kPi * std::pow(kHalfSize, 3) : std::pow(2.0 * kHalfSize, 3));
  for (int i = 0; i < n; ++i) {
    const GridCell c = Cell(i, n);
    if (spheres) {
      scene.AddSphere(kHalfSize, mass, c.a, kHalfSize, c.b, kBulletFriction);
    } else {
      scene.AddBox(kHalfSize, mass, c.a, kHalfSize, c.b, kBulletFriction);
    }
  }
  RunBullet(state, scene, n, kSettleSteps);
}

BENCHMARK(BM_BulletRestingBodies)
    ->ArgsProduct({{100, 1000, 10000}, {kBoxes, kSpheres}})
    ->ArgNames({"bodies", "spheres"})
    ->Unit(benchmark::kMicrosecond);

void BM_BulletCubeStack(benchmark::State& state) {
  BulletScene scene;
  scene.SetGravity(0.0, -9.8, 0.0);
  scene.AddGround(kBulletFriction);
  for (int i = 0; i < 10; ++i) scene.AddBox(0.5, kDensity, 0.0, 0.5 + i, 0.0, kBulletFriction);
  RunBullet(state, scene, 10, 60);
}

BENCHMARK(BM_BulletCubeStack)->Unit(benchmark::kMicrosecond);

#endif  // KELVO_HAVE_BULLET

}  // namespace
