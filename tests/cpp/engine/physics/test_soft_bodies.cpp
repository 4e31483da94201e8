// Soft bodies in the implicit step against analytic results: the elastic energy of prescribed
// stretches, free fall, a soft cube resting on a plane, a clamped cantilever against
// Euler-Bernoulli.

#include <cmath>
#include <cstring>
#include <memory>

#include "bodies/soft/soft_body.h"
#include "energies/materials/soft_elements.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "physics_test_util.h"

namespace test_soft_bodies {

namespace {

using namespace physics_test;
using kelvo::DynamicArray;
using kelvo::Error;
using kelvo::SoftMaterialParams;
using kelvo::SoftMaterialType;

// A box [0, size] split into n[0] x n[1] x n[2] cubes of six tetrahedra each (all around the same
// diagonal, so the faces match), shifted by `origin`.
struct GridMesh {
  std::vector<double> positions;
  std::vector<int32_t> tets;
};
GridMesh BoxMesh(const Real3& size, const int n[3], const Real3& origin) {
  GridMesh m;
  auto id = [&](int i, int j, int k) { return int32_t(i + (n[0] + 1) * (j + (n[1] + 1) * k)); };
  for (int k = 0; k <= n[2]; ++k) {
    for (int j = 0; j <= n[1]; ++j) {
      for (int i = 0; i <= n[0]; ++i) {
        m.positions.insert(m.positions.end(), {origin[0] + size[0] * i / n[0], origin[1] + size[1] * j / n[1],
                                               origin[2] + size[2] * k / n[2]});
      }
    }
  }
  const std::vector<int32_t> local = BoxTetrahedra();  // corner bits (x, y, z)
  for (int k = 0; k < n[2]; ++k) {
    for (int j = 0; j < n[1]; ++j) {
      for (int i = 0; i < n[0]; ++i) {
        for (int32_t c : local) m.tets.push_back(id(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1)));
      }
    }
  }
  return m;
}

SoftMaterialParams Material(SoftMaterialType type, double E, double nu, double density = 1000.0) {
  SoftMaterialParams p;
  p.type = type;
  p.linearElastic.youngsModulus = p.neoHookean.youngsModulus = p.stVenantKirchhoff.youngsModulus = E;
  p.linearElastic.poissonRatio = p.neoHookean.poissonRatio = p.stVenantKirchhoff.poissonRatio = nu;
  p.density = density;
  return p;
}

// A body of BoxMesh's elements.
SoftBodyDesc BoxBody(const Real3& size, const int n[3], const Real3& origin, const SoftMaterialParams& material) {
  GridMesh mesh = BoxMesh(size, n, origin);
  SoftBodyDesc desc;
  desc.positions = std::move(mesh.positions);
  desc.tets = std::move(mesh.tets);
  desc.material = material;
  return desc;
}

SoftBodyId MustSoft(PhysicsWorld& world, const SoftBodyDesc& desc) {
  Error e;
  const SoftBodyId id = world.CreateSoftBody(desc, e);
  EXPECT_TRUE(e.IsOK()) << (e.message ? e.message : "");
  return id;
}

SoftBody& Soft(PhysicsWorld& world, SoftBodyId id) {
  Error e;
  SoftBody* body = world.Bodies().FindSoft(id, e);
  EXPECT_NE(body, nullptr);
  return *body;
}

double MeshVolume(const SoftBody& b) {
  double v = 0.0;
  for (int32_t e = 0; e < b.NumElements(); ++e) {
    const int32_t* t = &b.tets[size_t(e) * 4];
    auto p = [&](int a) { return Real3{{b.positions[3 * t[a]], b.positions[3 * t[a] + 1], b.positions[3 * t[a] + 2]}}; };
    v += std::fabs(kelvo::Dot(p(1) - p(0), kelvo::Cross(p(2) - p(0), p(3) - p(0)))) / 6.0;
  }
  return v;
}

Real3 MeanVelocity(const SoftBody& b) {
  Real3 v{{0.0, 0.0, 0.0}};
  for (int32_t n = 0; n < b.NumNodes(); ++n) {
    for (int k = 0; k < 3; ++k) v[k] += b.velocities[size_t(n) * 3 + k] / b.NumNodes();
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Elastic energy: zero at rest, the closed form under a uniform stretch.
// ---------------------------------------------------------------------------------------------

// A new soft body takes the slot of the last destroyed one; a captured state tells the reuses, so
// that a state from before the reuse does not restore into the changed world, nor a state without
// the count (an older version) into a world that reused a slot.
TEST(SoftBodySlots, NewBodiesTakeFreedSlotsAndStatesTellTheReuses) {
  const int n[3] = {1, 1, 1};
  const SoftBodyDesc desc = BoxBody(Real3{{0.2, 0.2, 0.2}}, n, Real3{{0.0, 1.0, 0.0}},
                                    Material(SoftMaterialType::NEO_HOOKEAN, 1e5, 0.3));
  PhysicsWorld world;
  AddGround(world);
  const SoftBodyId a = MustSoft(world, desc);
  const SoftBodyId b = MustSoft(world, desc);
  Error e;
  world.DestroySoftBody(a, e);
  auto capture = [&world] { return CaptureOrFail(world); };
  const DynamicArray<uint8_t> before = capture();
  EXPECT_EQ(world.GetNumSlotReuses(PhysicsWorld::SlotKind::kSoft), 0u);
  const SoftBodyId c = MustSoft(world, desc);
  EXPECT_EQ(c, a);
  EXPECT_EQ(MustSoft(world, desc), SoftBodyId(b + 1));  // no freed slot left: appended
  EXPECT_EQ(world.GetNumSlotReuses(PhysicsWorld::SlotKind::kSoft), 1u);
  EXPECT_EQ(Soft(world, c).alive, true);

  world.RestoreState(before.AsSpan(), e);
  EXPECT_FALSE(e.IsOK());
  const DynamicArray<uint8_t> after = capture();
  StepN(world, 3, 1.0 / 60);
  world.RestoreState(after.AsSpan(), e = Error{});
  EXPECT_TRUE(e.IsOK()) << e.message;
  DynamicArray<uint8_t> older;  // version 6: the header without the soft, articulated and rod/shell reuses
  older.AppendRange(after.data(), after.data() + 32);
  older.AppendRange(after.data() + 44, after.data() + after.size());
  const uint32_t version = 6;
  std::memcpy(older.data() + 4, &version, 4);
  world.RestoreState(older.AsSpan(), e = Error{});
  EXPECT_FALSE(e.IsOK());
}

TEST(SoftBodyEnergy, ElasticEnergyOfUniformStretch) {
  const double E = 2e5, nu = 0.3, s = 1.2;  // stretch along x
  const double mu = E / (2 * (1 + nu)), lambda = E * nu / ((1 + nu) * (1 - 2 * nu));
  const double e = s - 1.0, green = 0.5 * (s * s - 1.0);
  // Stable Neo-Hookean with mu' = 4/3 mu, lambda' = lambda + 5/6 mu; F = diag(s, 1, 1).
  const double mu2 = 4.0 / 3.0 * mu, lambda2 = lambda + 5.0 / 6.0 * mu, ic = s * s + 2.0;
  const double neo = mu2 / 2 * (ic - 3) - mu2 / 2 * std::log((ic + 1) / 4) + lambda2 / 2 * (s - 1) * (s - 1) -
                     3 * mu2 / 4 * (s - 1);
  struct Case {
    SoftMaterialType type;
    double density;  // per unit rest volume
  } cases[] = {{SoftMaterialType::LINEAR_ELASTIC, (mu + lambda / 2) * e * e},
               {SoftMaterialType::ST_VENANT_KIRCHHOFF, (mu + lambda / 2) * green * green},
               {SoftMaterialType::NEO_HOOKEAN, neo}};
  const int n[3] = {2, 3, 2};
  const Real3 size{{1.0, 0.5, 2.0}};
  for (const Case& c : cases) {
    PhysicsWorld world;
    SoftBodyDesc desc;
    GridMesh mesh = BoxMesh(size, n, Real3{{0.3, 1.0, -0.2}});
    desc.positions = mesh.positions;
    desc.tets = mesh.tets;
    desc.material = Material(c.type, E, nu);
    SoftBody& body = Soft(world, MustSoft(world, desc));
    EXPECT_NEAR(body.ElasticEnergy(), 0.0, 1e-9) << int(c.type);
    for (int32_t i = 0; i < body.NumNodes(); ++i) body.positions[size_t(i) * 3] = 0.3 + s * (body.positions[size_t(i) * 3] - 0.3);
    const double volume = size[0] * size[1] * size[2];
    EXPECT_NEAR(body.ElasticEnergy(), c.density * volume, 1e-9 * c.density * volume) << int(c.type);
  }
}

// ---------------------------------------------------------------------------------------------
// Free fall: the momentum grows by M g t; the body stays undeformed.
// ---------------------------------------------------------------------------------------------

TEST(SoftBodyEnergy, FreeFallKeepsShapeAndGainsMomentum) {
  PhysicsWorld world;
  const int n[3] = {2, 2, 2};
  const SoftBodyId id = MustSoft(world, BoxBody(Real3{{0.2, 0.2, 0.2}}, n, Real3{{0.0, 5.0, 0.0}},
                                                Material(SoftMaterialType::NEO_HOOKEAN, 1e5, 0.45)));
  const double dt = 1.0 / 60.0;
  StepN(world, 30, dt);
  const SoftBody& body = Soft(world, id);
  const Real3 v = MeanVelocity(body);
  EXPECT_NEAR(v[1], -9.8 * 30 * dt, 1e-6);
  EXPECT_NEAR(v[0], 0.0, 1e-9);
  EXPECT_NEAR(body.ElasticEnergy(), 0.0, 1e-8);
  EXPECT_NEAR(MeshVolume(body), 0.008, 1e-9);
}

// Rigid bodies made after a soft body has stepped take over stage poses that were its nodes' (a stage
// keeps its poses for the next one, rigid bodies first): each must start as a whole body of its own. A
// box spinning about the vertical while it rests on the ground is stopped by its friction within a few
// steps (about 0.04 s from 2 rad/s at friction 0.5), as is one made before the soft body.
TEST(SoftBodyEnergy, RigidBodiesMadeAfterASoftBodyStepTurnWithTheirContacts) {
  PhysicsWorld world;
  AddGround(world);
  const double half = 0.1;
  std::vector<BodyId> boxes{AddDynamic(world, Box(half, half, half), At(0.0, half, 0.0))};
  const int n[3] = {2, 2, 2};
  MustSoft(world, BoxBody(Real3{{0.2, 0.2, 0.2}}, n, Real3{{0.0, 5.0, 5.0}},
                          Material(SoftMaterialType::NEO_HOOKEAN, 1e5, 0.45)));
  const double dt = 1.0 / 60.0;
  StepN(world, 2, dt);
  for (int i = 1; i <= 4; ++i) boxes.push_back(AddDynamic(world, Box(half, half, half), At(1.0 * i, half, 0.0)));
  Error e;
  for (BodyId b : boxes) world.SetVelocity(b, Real3{{0.0, 0.0, 0.0}}, Real3{{0.0, 2.0, 0.0}}, e);
  ASSERT_TRUE(e.IsOK());
  StepN(world, 12, dt);
  for (BodyId b : boxes) {
    SCOPED_TRACE(b);
    EXPECT_LT(std::fabs(world.GetAngularVelocity(b, e)[1]), 0.05);
    EXPECT_NEAR(Position(world, b)[1], half, 2.0 * RestTolerance());
  }
}

// ---------------------------------------------------------------------------------------------
// A soft cube dropped on a plane comes to rest on it; its volume changes no more than its
// Poisson ratio lets the weight compress it.
// ---------------------------------------------------------------------------------------------

TEST(SoftBodyEnergy, CubeDroppedOnPlaneComesToRest) {
  PhysicsWorld world;
  AddGround(world);
  const double E = 1e5, nu = 0.45, rho = 1000.0, side = 0.2;
  SoftBodyDesc desc;
  const int n[3] = {3, 3, 3};
  GridMesh mesh = BoxMesh(Real3{{side, side, side}}, n, Real3{{-0.1, 0.3, -0.1}});
  desc.positions = mesh.positions;
  desc.tets = mesh.tets;
  desc.material = Material(SoftMaterialType::NEO_HOOKEAN, E, nu, rho);
  desc.material.massDampingCoefficient = 1.0;
  const SoftBodyId id = MustSoft(world, desc);
  StepN(world, 180, 1.0 / 60.0);
  const SoftBody& body = Soft(world, id);
  const Real3 v = MeanVelocity(body);
  EXPECT_LT(kelvo::Length(v), 1e-3);
  double lowest = 1e9;
  for (int32_t i = 0; i < body.NumNodes(); ++i) lowest = std::min(lowest, body.positions[size_t(i) * 3 + 1]);
  EXPECT_GT(lowest, -RestTolerance());  // resting on the plane, not through it
  EXPECT_LT(lowest, 2.0 * RestTolerance());
  // Under its own weight the mean vertical stress is rho g side / 2; the volumetric strain of that
  // uniaxial stress is (1 - 2 nu) sigma / E (doubled as a bound: the stress is not uniform).
  const double strain = (1 - 2 * nu) * rho * 9.8 * side / 2 / E;
  EXPECT_NEAR(MeshVolume(body) / (side * side * side), 1.0, 2.0 * strain + 1e-6);
  EXPECT_GT(body.ElasticEnergy(), 0.0);
}

// The contact samples a step reports for a soft body are on its surface as the step left it: each at its
// nodes' final positions by its weights. The solve sets the samples' places at many coordinates (trial
// moves, line-search points it rejects and steps back from) and reports them at the last; a place left
// from another point would be off by the nodes' move between the two, here millimetres a step. A cube
// falls onto the ground, and onto a box on the ground (whose samples also press the cube's surface),
// landing at 2 m/s: the first steps in contact backtrack.
TEST(SoftBodyContactReport, SamplesLieWhereTheStepLeftTheirNodes) {
  struct Case {
    const char* name;
    bool box;
  };
  for (const Case& c : {Case{"on the ground", false}, Case{"on a box", true}}) {
    SCOPED_TRACE(c.name);
    PhysicsWorld world;
    AddGround(world);
    if (c.box) AddDynamic(world, Box(0.3, 0.05, 0.3), At(0.0, 0.05, 0.0));
    const int n[3] = {3, 3, 3};
    const SoftBodyId id = MustSoft(world, BoxBody(Real3{{0.2, 0.2, 0.2}}, n, Real3{{-0.1, c.box ? 0.31 : 0.21, -0.08}},
                                                  Material(SoftMaterialType::NEO_HOOKEAN, 1e5, 0.45)));
    int reported = 0, backtracked = 0;
    for (int step = 0; step < 30; ++step) {
      StepN(world, 1, 1.0 / 60.0);
      backtracked = std::max(backtracked, world.GetStatistics().lineSearchIterations);
      const SoftBody& body = Soft(world, id);
      for (const ContactSample& s : world.GetContactSamples()) {
        if (s.collidingNodeCount != 3) continue;
        ++reported;
        Real3 place{{0.0, 0.0, 0.0}};
        for (int k = 0; k < 3; ++k) {
          for (int i = 0; i < 3; ++i) place[i] += s.collidingWeights[k] * body.positions[3 * size_t(s.collidingNodes[k]) + i];
        }
        EXPECT_LT(kelvo::Length(s.position - place), 1e-12) << "step " << step << ", sample " << s.sample;
      }
    }
    EXPECT_GT(reported, 0);
    EXPECT_GT(backtracked, 0);
  }
}

// A bar beyond the size that AUTO factorises (1980 nodes, 5940 coordinates: CG with an incomplete
// factorisation of the body, and several gather chunks) dropped on the ground: two steps give the
// same bits for 0, 1 and 3 workers, and, with the Newton iteration run to a tight tolerance, agree
// with the same steps solved by LDLT within 1e-8 m.
TEST(SoftBodyEnergy, LargeBodyStepsAreDeterministicAndMatchADirectSolve) {
  auto run = [](int workers, kelvo::LinearSolverType solver) {
    std::unique_ptr<kelvo::TaskScheduler> scheduler;
    if (workers > 0) scheduler = std::make_unique<kelvo::TaskScheduler>(workers);
    kelvo::ScopedTaskScheduler scope(scheduler.get());
    PhysicsWorld world;
    AddGround(world);
    WorldSettings settings = world.GetSettings();
    settings.linearSolver.solverType = solver;
    settings.nonLinearSolver.maxIter = 50;
    settings.nonLinearSolver.absTol = 1e-7;
    settings.nonLinearSolver.relTol = 0.0;
    Error e;
    world.SetSettings(settings, e);
    const int n[3] = {54, 5, 5};
    const SoftBodyId id = MustSoft(world, BoxBody(Real3{{1.0, 0.1, 0.1}}, n, Real3{{0.0, 0.002, 0.0}},
                                                  Material(SoftMaterialType::NEO_HOOKEAN, 1e5, 0.4)));
    StepN(world, 2, 1.0 / 60.0);
    EXPECT_TRUE(world.GetStatistics().converged);
    if (solver == kelvo::LinearSolverType::AUTO) {
      EXPECT_GT(world.GetStatistics().linearIterations, world.GetStatistics().iterations);  // CG iterated
    }
    return Soft(world, id).positions;
  };
  const std::vector<double> serial = run(0, kelvo::LinearSolverType::AUTO);
  ASSERT_GT(serial.size(), size_t(5000));
  for (int workers : {1, 3}) {
    const std::vector<double> parallel = run(workers, kelvo::LinearSolverType::AUTO);
    ASSERT_EQ(parallel.size(), serial.size());
    EXPECT_EQ(std::memcmp(parallel.data(), serial.data(), sizeof(double) * serial.size()), 0) << workers;
  }
  const std::vector<double> direct = run(0, kelvo::LinearSolverType::LDLT);
  double difference = 0.0;
  for (size_t i = 0; i < serial.size(); ++i) difference = std::max(difference, std::fabs(serial[i] - direct[i]));
  EXPECT_LT(difference, 1e-8);
}

// ---------------------------------------------------------------------------------------------
// A cantilever clamped at x = 0 under its own weight: the static tip deflection approaches
// Euler-Bernoulli's q L^4 / (8 E I) as the mesh is refined.
// ---------------------------------------------------------------------------------------------

double CantileverTipDeflection(int along, int across) {
  PhysicsWorld world;
  const double L = 2.0, a = 0.1, E = 1e7, rho = 1000.0;
  SoftBodyDesc desc;
  const int n[3] = {along, across, across};
  GridMesh mesh = BoxMesh(Real3{{L, a, a}}, n, Real3{{0.0, 0.0, 0.0}});
  desc.positions = mesh.positions;
  desc.tets = mesh.tets;
  desc.material = Material(SoftMaterialType::LINEAR_ELASTIC, E, 0.0, rho);
  desc.hasInertia = false;  // the static equilibrium in one solve
  const SoftBodyId id = MustSoft(world, desc);
  SoftBody& body = Soft(world, id);
  for (int32_t i = 0; i < body.NumNodes(); ++i) body.fixed[size_t(i)] = body.positions[size_t(i) * 3] == 0.0;
  Error e;
  world.Step(1.0 / 60.0, e);
  EXPECT_TRUE(e.IsOK()) << (e.message ? e.message : "");
  double tip = 0.0;
  int count = 0;
  for (int32_t i = 0; i < body.NumNodes(); ++i) {
    if (body.restPositions[size_t(i) * 3] == L) {
      tip += body.positions[size_t(i) * 3 + 1] - body.restPositions[size_t(i) * 3 + 1];
      ++count;
    }
  }
  tip /= count;
  const double q = rho * 9.8 * a * a, I = a * a * a * a / 12.0;
  const double beam = q * L * L * L * L / (8.0 * E * I);
  return -tip / beam;  // ratio to the analytic deflection
}

// Linear tetrahedra are stiff in bending (locking), so the deflection approaches the beam theory
// from below as the mesh is refined, through the length and through the thickness.
TEST(SoftBodyEnergy, CantileverApproachesEulerBernoulli) {
  // The finest mesh has 96000 elements (about 15 s); 5 % needs ten elements through the thickness.
  const double ratios[] = {CantileverTipDeflection(20, 2), CantileverTipDeflection(60, 4),
                           CantileverTipDeflection(160, 10)};
  EXPECT_LT(ratios[0], ratios[1]);
  EXPECT_LT(ratios[1], ratios[2]);
  EXPECT_LT(ratios[2], 1.0);
  EXPECT_NEAR(ratios[2], 1.0, 0.05);
}

// ---------------------------------------------------------------------------------------------
// A Neo-Hookean bar pulled to 1.6 times its length by its held end faces: away from the ends the
// state is uniaxial, so the lateral stretch makes the lateral stress vanish and the force that
// holds the end equals the analytic first Piola-Kirchhoff stress times the rest cross-section.
// ---------------------------------------------------------------------------------------------

// Stable Neo-Hookean with mu' = 4/3 mu, lambda' = lambda + 5/6 mu under F = diag(s, t, t): the axial
// and lateral first Piola-Kirchhoff stresses.
struct UniaxialStress {
  double mu2, lambda2;
  double Axial(double s, double t) const {
    const double ic = s * s + 2 * t * t, J = s * t * t;
    return mu2 * s * (1 - 1 / (ic + 1)) + (lambda2 * (J - 1) - 0.75 * mu2) * t * t;
  }
  double Lateral(double s, double t) const {
    const double ic = s * s + 2 * t * t, J = s * t * t;
    return mu2 * t * (1 - 1 / (ic + 1)) + (lambda2 * (J - 1) - 0.75 * mu2) * s * t;
  }
  // The lateral stretch of a free uniaxial state (bisection: the lateral stress grows with t).
  double LateralStretch(double s) const {
    double lo = 0.1, hi = 1.5;
    for (int i = 0; i < 200; ++i) {
      const double mid = 0.5 * (lo + hi);
      (Lateral(s, mid) > 0.0 ? hi : lo) = mid;
    }
    return 0.5 * (lo + hi);
  }
};

TEST(SoftBodyEnergy, NeoHookeanBarUnderLargeStretchMatchesUniaxialStress) {
  const double L = 1.0, a = 0.1, E = 1e6, stretch = 1.6;
  for (const double nu : {0.3, 0.45}) {
    const double m = E / (2 * (1 + nu)), l = E * nu / ((1 + nu) * (1 - 2 * nu));
    const UniaxialStress model{4.0 / 3.0 * m, l + 5.0 / 6.0 * m};
    PhysicsWorld world;
    SoftBodyDesc desc;
    const int n[3] = {40, 3, 3};
    GridMesh mesh = BoxMesh(Real3{{L, a, a}}, n, Real3{{0.0, 0.0, 0.0}});
    desc.positions = mesh.positions;
    desc.tets = mesh.tets;
    desc.material = Material(SoftMaterialType::NEO_HOOKEAN, E, nu);
    desc.hasInertia = false;  // static equilibrium
    desc.hasGravity = false;
    const SoftBodyId id = MustSoft(world, desc);
    SoftBody& body = Soft(world, id);
    std::vector<int32_t> pulled;
    for (int32_t i = 0; i < body.NumNodes(); ++i) {
      double& x = body.positions[size_t(i) * 3];
      const bool end = x == 0.0 || x == L;
      if (x == L) pulled.push_back(i);
      x *= stretch;  // the ends at their targets, the rest as a first guess
      body.fixed[size_t(i)] = end;
    }
    Error e;
    for (int step = 0; step < 3; ++step) world.Step(1.0 / 60.0, e);
    ASSERT_TRUE(e.IsOK()) << (e.message ? e.message : "");

    // The mean deformation gradient of the elements in the middle fifth of the bar.
    kelvo::materials::Mat3 F = kelvo::materials::Mat3::Zero();
    int count = 0;
    for (int32_t el = 0; el < body.NumElements(); ++el) {
      kelvo::materials::Vec12 x;
      double centroid = 0.0;
      for (int c = 0; c < 4; ++c) {
        const int32_t node = body.tets[size_t(el) * 4 + c];
        for (int k = 0; k < 3; ++k) x[3 * c + k] = body.positions[size_t(node) * 3 + k];
        centroid += body.restPositions[size_t(node) * 3] / 4;
      }
      if (std::fabs(centroid - L / 2) > L / 10) continue;
      F += kelvo::materials::DeformationGradient(body.rest[size_t(el)], x);
      ++count;
    }
    F /= count;
    const double s = F(0, 0), t = model.LateralStretch(s);
    EXPECT_NEAR(s, stretch, 0.05 * stretch) << nu;
    EXPECT_NEAR(F(1, 1), t, 0.02 * t) << nu;
    EXPECT_NEAR(F(2, 2), t, 0.02 * t) << nu;
    // Little mean shear: the elements' diagonals make no twist of the section.
    EXPECT_LT(std::fabs(F(0, 1)) + std::fabs(F(1, 2)) + std::fabs(F(0, 2)), 0.01 * stretch) << nu;

    // The force holding the pulled face: the energy gradient on its nodes.
    kelvo::materials::SoftElementTerms terms;
    kelvo::materials::ElementBuffers buffers;
    kelvo::materials::EvaluateSoftElements(nullptr, body.Elements(), body.positions.data(), terms,
                                           kelvo::materials::EvalLevel::kGradient, buffers);
    std::vector<double> gradient(body.positions.size(), 0.0);
    kelvo::materials::AccumulateElementGradients(body.Elements(), buffers.gradient, gradient.data());
    double force = 0.0;
    for (int32_t i : pulled) force += gradient[size_t(i) * 3];
    const double expected = model.Axial(s, t) * a * a;
    EXPECT_NEAR(force, expected, 0.02 * expected) << nu;
    EXPECT_NEAR(model.Lateral(s, t), 0.0, 1e-6 * expected);
  }
}

}  // namespace

}  // namespace test_soft_bodies
