// Explicit and implicit normals of the contact energy: whether the alignment that drops a sample and
// the friction plane are the stage start's or the current ones, and that the implicit energy's
// gradient is its exact derivative.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <memory>

#include "energies/contact.h"
#include "collision/shape.h"
#include "kelvo_core/utils/task_scheduler.h"

namespace test_contact_normals {

namespace {

using kelvo::energies::Contacts;
using kelvo::energies::ContactTerm;
using kelvo::solver::Assembly;
using kelvo::solver::Vec3;
using kelvo::solver::Vector;

// The samples a normal force presses at u (the poses set there).
int Pressed(const Contacts& contacts, const Vector& u, const std::vector<kelvo::bodies::RigidPose>& poses) {
  int count = 0;
  for (const auto& part : contacts.Report(u, poses).parts) {
    for (const Contacts::Acting& a : part) count += a.pressed ? 1 : 0;
  }
  return count;
}

// A face sample (outward normal -y in body axes) of body 0 at offset r against `shape` on body 1.
ContactTerm FaceSample(const kelvo::physics::Shape& shape, const Vec3& r, double stiffness, bool explicitNormals) {
  ContactTerm t;
  t.colliding = 0;
  t.collider = 1;
  t.r = r;
  t.hasNormal = true;
  t.sampleNormal = Vec3(0.0, -1.0, 0.0);
  t.shape = &shape;
  t.colliderCom = Vec3::Zero();
  t.stiffness = stiffness;
  t.explicitNormals = explicitNormals;
  return t;
}

TEST(ContactNormals, ExplicitNormalsKeepTheStageStartAlignment) {
  // A box face sample (outward normal -y) 0.1 m inside the ground plane y = 0. Over the step the box
  // turns a quarter about z, so that its face normal lies in the plane (alignment 0), and moves down
  // so that the sample stays 0.1 m deep. Samples whose alignment exceeds -0.5 are dropped: the
  // implicit alignment drops it, the explicit one (-1 at the start) keeps it, with the penalty
  // energy ½ k x² of the hard ReLU.
  kelvo::Error error;
  const auto ground = kelvo::physics::Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.0, error);
  ASSERT_TRUE(error.IsOK());
  const double k = 1000.0, depth = 0.1;
  struct Case {
    bool explicitNormals;
    double energy;
  };
  for (const Case c : {Case{true, 0.5 * k * depth * depth}, Case{false, 0.0}}) {
    ContactTerm t = FaceSample(*ground, Vec3(0.0, -0.5, 0.0), k, c.explicitNormals);
    t.maxAlignment = -0.5;
    std::vector<kelvo::bodies::RigidPose> poses(2);
    poses[0].offset = 0;
    poses[0].x0 = Vec3(0.0, 0.5 - depth, 0.0);
    poses[1].offset = -1;
    Vector u = Vector::Zero(6);
    poses[0].Evaluate(u.data());
    poses[1].SetFixed();
    Contacts contacts({t}, 1.0 / 60, false, kelvo::CoulombFrictionModel::DEFAULT, true);
    EXPECT_EQ(contacts.Start(poses), 1);
    EXPECT_EQ(Pressed(contacts, u, poses), 1);

    u << 0.5, -0.5, 0.0, 0.0, 0.0, M_PI / 2;  // the sample ends at (0, -0.1, 0) again, turned
    poses[0].Evaluate(u.data());
    ASSERT_NEAR(poses[0].Point(t.r).y(), -depth, 1e-12);
    Assembly out;
    out.Reset(6, Assembly::kEnergy | Assembly::kGradient);
    contacts.Add(u, poses, out);
    EXPECT_NEAR(out.energy, c.energy, 1e-9) << "explicit normals " << c.explicitNormals;
    EXPECT_EQ(Pressed(contacts, u, poses), c.explicitNormals ? 1 : 0);
  }
}

// A term on a body turning in place: its face sample (at the centre of mass, outward normal -y) is
// 0.01 m deep in the plane y = 0 and moves by 0.05 m along x while the body turns a quarter about z.
// Without `friction_with_collider_normal` the friction plane is the face's: turned with the body
// (implicit), the move lies along the face normal and does not slip; kept from the stage start
// (explicit), all of it slips, with the Coulomb energy μ λ f0 of the slip.
TEST(ContactNormals, TheFrictionPlaneTurnsWithTheBody) {
  kelvo::Error error;
  const auto ground = kelvo::physics::Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.0, error);
  const double k = 1000.0, depth = 0.01, move = 0.05, mu = 0.5, h = 1.0 / 60;
  for (const bool explicitNormals : {true, false}) {
    ContactTerm t = FaceSample(*ground, Vec3::Zero(), k, explicitNormals);
    t.maxAlignment = 1.0;
    t.friction = mu;
    t.falloff = 0.01;
    t.fadeFriction = false;
    t.colliderNormalForFriction = false;
    std::vector<kelvo::bodies::RigidPose> poses(2);
    poses[0].offset = 0;
    poses[0].x0 = Vec3(0.0, -depth, 0.0);
    poses[1].offset = -1;
    Vector u = Vector::Zero(6);
    poses[0].Evaluate(u.data());
    poses[1].SetFixed();
    Contacts contacts({t}, h, false, kelvo::CoulombFrictionModel::C1_REGULARIZED, true);
    contacts.Start(poses);
    u << move, 0.0, 0.0, 0.0, 0.0, M_PI / 2;
    poses[0].Evaluate(u.data());
    Assembly out;
    out.Reset(6, Assembly::kEnergy);
    contacts.Add(u, poses, out);
    const double lambda = k * depth, penalty = 0.5 * k * depth * depth;
    // μ λ f0(y): f0(y) = y beyond the regularisation length eps = v_falloff h, f0(0) = eps / 3.
    const double friction = mu * lambda * (explicitNormals ? move : 0.01 * h / 3.0);
    EXPECT_NEAR(out.energy, penalty + friction, 1e-9) << "explicit normals " << explicitNormals;
  }
}

// Without explicit normals the friction plane and fade follow both bodies' rotations: the residual
// is still the exact gradient of the energy (central differences), and the Hessian is symmetric
// positive semi-definite. A box face sample pressed into a turning dynamic box, sliding, with
// friction, viscous friction, normal damping and a fade between 0 and 1; both friction normals.
TEST(ContactNormals, TurningNormalsKeepTheGradientExact) {
  kelvo::Error error;
  const auto block = kelvo::physics::Shape::CreateBox(kelvo::Real3{{1.0, 0.5, 1.0}}, error);
  ASSERT_TRUE(error.IsOK());
  for (const bool colliderNormal : {true, false}) {
    for (const bool explicitNormals : {false, true}) {
      SCOPED_TRACE(std::string(colliderNormal ? "collider" : "face") + (explicitNormals ? " explicit" : " implicit"));
      ContactTerm t = FaceSample(*block, Vec3(0.1, -0.3, 0.05), 1e4, explicitNormals);
      t.threshold = 0.01;
      t.smoothing = 0.002;
      t.maxAlignment = -0.2;
      t.friction = 0.6;
      t.falloff = 0.05;
      t.viscousFriction = 0.3;
      t.normalDamping = 0.2;
      t.colliderNormalForFriction = colliderNormal;
      std::vector<kelvo::bodies::RigidPose> poses(2);
      poses[0].offset = 0;
      poses[0].x0 = Vec3(0.2, 0.5 + 0.3 - 0.02, -0.1);
      poses[0].R0 = kelvo::bodies::ExpRotation(Vec3(0.1, 0.2, -0.15));
      poses[1].offset = 6;
      poses[1].R0 = kelvo::bodies::ExpRotation(Vec3(-0.05, 0.3, 0.1));
      Vector u = Vector::Zero(12);
      for (auto& p : poses) p.Evaluate(u.data() + p.offset);
      Contacts contacts({t}, 1.0 / 60, false, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
      contacts.Start(poses);
      u << 0.04, -0.003, 0.02, 0.05, -0.2, 0.1, -0.01, 0.002, 0.015, 0.15, 0.1, -0.12;
      auto evaluate = [&](const Vector& at, int want) {
        for (auto& p : poses) p.Evaluate(at.data() + p.offset);
        Assembly out;
        out.Reset(12, want);
        contacts.Add(at, poses, out);
        return out;
      };
      const Assembly at = evaluate(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
      ASSERT_GT(Pressed(contacts, u, poses), 0);
      // An evaluation without the Hessian forms the gradient another way: the same gradient.
      const Assembly gradientOnly = evaluate(u, Assembly::kEnergy | Assembly::kGradient);
      EXPECT_LE((gradientOnly.gradient - at.gradient).norm(), 1e-12 * at.gradient.norm());
      const double eps = 1e-6;
      for (int i = 0; i < 12; ++i) {
        Vector plus = u, minus = u;
        plus[i] += eps;
        minus[i] -= eps;
        const double difference =
            (evaluate(plus, Assembly::kEnergy).energy - evaluate(minus, Assembly::kEnergy).energy) / (2 * eps);
        EXPECT_NEAR(at.gradient[i], difference, 1e-6 * (1.0 + at.gradient.norm())) << "coordinate " << i;
      }
      kelvo::solver::SparseMatrix H;
      at.ToMatrix(12, H);
      const Eigen::MatrixXd dense(H);
      EXPECT_LT((dense - dense.transpose()).norm(), 1e-9 * dense.norm());
      EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(dense).eigenvalues().minCoeff(), -1e-9 * dense.norm());
    }
  }
}

// The scene of the tests below: a face sample of body 0 with friction and normal damping, pressed 2 cm into
// body 1's 2 x 1 x 2 m block (at the origin) from a turned pose; both bodies movable.
struct PressedFace {
  std::shared_ptr<const kelvo::physics::Shape> block;  // (the terms point to it)
  ContactTerm term;
  std::vector<kelvo::bodies::RigidPose> poses;
};
PressedFace MakePressedFace() {
  kelvo::Error error;
  PressedFace s;
  s.block = kelvo::physics::Shape::CreateBox(kelvo::Real3{{1.0, 0.5, 1.0}}, error);
  EXPECT_TRUE(error.IsOK());
  s.term = FaceSample(*s.block, Vec3(0.1, -0.3, 0.05), 1e4, false);
  s.term.threshold = 0.01;
  s.term.smoothing = 0.002;
  s.term.friction = 0.6;
  s.term.falloff = 0.05;
  s.term.normalDamping = 0.2;
  s.poses.resize(2);
  s.poses[0].offset = 0;
  s.poses[0].x0 = Vec3(0.2, 0.5 + 0.3 - 0.02, -0.1);
  s.poses[0].R0 = kelvo::bodies::ExpRotation(Vec3(0.1, 0.2, -0.15));
  s.poses[1].offset = 6;
  return s;
}

// The report and the pair forces at some coordinates are those of the terms there, whether the last
// evaluation was there (its records are reused) or elsewhere: the same as a fresh energy's, and the
// reported force on the colliding body is minus the translation gradient of the evaluation there.
TEST(ContactNormals, ReportsAndPairForcesAreThoseAtTheGivenCoordinates) {
  const PressedFace scene = MakePressedFace();
  ASSERT_NE(scene.block, nullptr);
  ContactTerm t = scene.term;
  t.colliderNormalForFriction = false;  // the friction normal turns with the colliding body
  std::vector<ContactTerm> terms = {t, t};
  terms[1].r = Vec3(-0.2, -0.3, 0.1);
  std::vector<kelvo::bodies::RigidPose> poses = scene.poses;
  auto setPoses = [&](const Vector& u) {
    for (auto& p : poses) p.Evaluate(u.data() + p.offset);
  };
  auto started = [&] {
    auto c = std::make_unique<Contacts>(terms, 1.0 / 60, false, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
    setPoses(Vector::Zero(12));
    c->Start(poses);
    return c;
  };
  Vector u1(12), u2(12);
  u1 << 0.04, -0.003, 0.02, 0.05, -0.2, 0.1, -0.01, 0.002, 0.015, 0.15, 0.1, -0.12;
  u2 = 0.5 * u1;
  const auto contacts = started();
  setPoses(u1);
  Assembly at1;
  at1.Reset(12, Assembly::kEnergy | Assembly::kGradient);
  contacts->Add(u1, poses, at1);
  for (const Vector* at : {&u1, &u2, &u1}) {
    SCOPED_TRACE(at == &u1 ? "at the evaluation" : "elsewhere");
    setPoses(*at);
    const auto fresh = started();
    setPoses(*at);
    const auto reported = contacts->Report(*at, poses), expected = fresh->Report(*at, poses);
    ASSERT_EQ(reported.Size(), 2u);
    ASSERT_EQ(expected.Size(), 2u);
    Vec3 total = Vec3::Zero();
    for (size_t k = 0; k < 2; ++k) {
      const Contacts::Acting &r = reported.parts[0][k], &e = expected.parts[0][k];
      EXPECT_EQ(r.force, e.force);
      EXPECT_EQ(r.point, e.point);
      EXPECT_EQ(r.distance, e.distance);
      total += r.force;
    }
    std::vector<Vec3> forces(2, Vec3::Zero()), couples(forces), freshForces(forces), freshCouples(forces);
    contacts->AddPairForces(*at, poses, forces, couples);
    fresh->AddPairForces(*at, poses, freshForces, freshCouples);
    EXPECT_EQ(forces, freshForces);
    EXPECT_EQ(couples, freshCouples);
    // Term by term, without gathering: the same samples (after the pair forces evaluated the records
    // again at this point or kept them).
    contacts->RecordAt(*at, poses);
    for (size_t k = 0; k < 2; ++k) {
      ASSERT_TRUE(contacts->Acts(k));
      const Contacts::Acting a = contacts->ActingOf(k), &e = expected.parts[0][k];
      EXPECT_EQ(a.term->r, terms[k].r);  // (in term order)
      EXPECT_EQ(a.force, e.force);
      EXPECT_EQ(a.point, e.point);
      EXPECT_EQ(a.normal, e.normal);
      EXPECT_EQ(a.distance, e.distance);
      EXPECT_EQ(a.pressed, e.pressed);
    }
    EXPECT_GT(total.norm(), 0.0);
    EXPECT_LE((forces[0] - total).norm(), 1e-12 * total.norm());
    if (at == &u1) {
      EXPECT_LE((total + at1.gradient.head<3>()).norm(), 1e-9 * total.norm());
    }
  }
}

// How an evaluation is put together must not change what it gives: a Hessian after a gradient
// evaluation at the same coordinates (its gaps taken from the records) is the one measured afresh;
// the terms of a run between the same two bodies, summed before they enter the assembly, give what
// the terms one by one give; and the largest step fraction is the same whether its starting gaps
// come from the records, from the stage start or are measured.
TEST(ContactNormals, EvaluationsDoNotDependOnWhatWasEvaluatedBefore) {
  const PressedFace scene = MakePressedFace();
  ASSERT_NE(scene.block, nullptr);
  ContactTerm t = scene.term;
  t.viscousFriction = 0.1;
  // Body 0's samples against body 1's block: the friction normal turning with the colliding body, then
  // with the collider; then a sample of body 1 against body 0's block (the pair the other way round).
  std::vector<ContactTerm> terms = {t, t, t};
  terms[0].colliderNormalForFriction = false;
  terms[1].r = Vec3(-0.2, -0.3, 0.1);
  terms[2].colliding = 1;
  terms[2].collider = 0;
  terms[2].r = Vec3(0.2, 0.3, -0.1);
  terms[2].sampleNormal = Vec3(0.0, 1.0, 0.0);
  std::vector<kelvo::bodies::RigidPose> poses = scene.poses, to = scene.poses;
  auto setPoses = [](std::vector<kelvo::bodies::RigidPose>& at, const Vector& u) {
    for (auto& p : at) p.Evaluate(u.data() + p.offset);
  };
  auto started = [&](std::vector<ContactTerm> which) {
    auto c = std::make_unique<Contacts>(std::move(which), 1.0 / 60, false, kelvo::CoulombFrictionModel::C1_REGULARIZED,
                                        false);
    setPoses(poses, Vector::Zero(12));
    c->Start(poses);
    return c;
  };
  auto evaluate = [&](const Contacts& c, const Vector& u, int want) {
    setPoses(poses, u);
    Assembly out;
    out.Reset(12, want);
    c.Add(u, poses, out);
    kelvo::solver::SparseMatrix h;
    if (want & Assembly::kHessian) out.ToMatrix(12, h);
    return std::make_pair(Vector(want & Assembly::kGradient ? out.gradient : Vector()), Eigen::MatrixXd(h));
  };
  Vector u(12), d(12);
  u << 0.004, -0.003, 0.002, 0.05, -0.02, 0.01, -0.001, 0.002, 0.0015, 0.015, 0.01, -0.012;
  d << 0.01, -0.2, 0.0, 0.02, 0.0, 0.03, 0.0, 0.1, 0.0, 0.0, -0.02, 0.0;

  const auto contacts = started(terms);
  const auto [gradient, none] = evaluate(*contacts, u, Assembly::kEnergy | Assembly::kGradient);
  const Eigen::MatrixXd afterGradient = evaluate(*contacts, u, Assembly::kHessian).second;
  const Eigen::MatrixXd fresh = evaluate(*started(terms), u, Assembly::kHessian).second;
  ASSERT_GT(fresh.norm(), 0.0);
  EXPECT_EQ(afterGradient, fresh);
  EXPECT_LE((fresh - fresh.transpose()).norm(), 1e-12 * fresh.norm());

  Vector oneByOne = Vector::Zero(12);
  Eigen::MatrixXd oneByOneHessian = Eigen::MatrixXd::Zero(12, 12);
  for (const ContactTerm& term : terms) {
    const auto single = started({term});
    oneByOne += evaluate(*single, u, Assembly::kGradient).first;
    oneByOneHessian += evaluate(*single, u, Assembly::kHessian).second;
  }
  EXPECT_LE((gradient - oneByOne).norm(), 1e-12 * oneByOne.norm());
  EXPECT_LE((fresh - oneByOneHessian).norm(), 1e-12 * oneByOneHessian.norm());

  // From u (just evaluated: its records) and from the stage start, along d.
  for (const Vector& from : {u, Vector(Vector::Zero(12))}) {
    const auto known = started(terms), unknown = started(terms);
    if (from.norm() > 0.0) evaluate(*known, from, Assembly::kEnergy | Assembly::kGradient);
    setPoses(poses, from);
    setPoses(to, from + d);
    const double measured = unknown->MaxStepFraction(poses, to);
    EXPECT_GT(measured, 0.0);
    EXPECT_LT(measured, 1.0);
    EXPECT_EQ(known->MaxStepFraction(from, d, poses, to), measured);
  }
}

// The largest step fraction over many terms is the least term's, wherever that term stands among the fixed chunks of
// terms (in the first, at a chunk's last or first place, in a middle one, in the last and partial one), with and
// without workers; with no term that stops the move, the whole move.
TEST(ContactNormals, StepFractionOfManyTermsIsTheLeastTerms) {
  const PressedFace scene = MakePressedFace();
  ASSERT_NE(scene.block, nullptr);
  ContactTerm clear = scene.term;
  clear.r = Vec3(0.1, 5.0, 0.05);  // (well above the block, whatever the move)
  std::vector<kelvo::bodies::RigidPose> from = scene.poses, to = scene.poses;
  const Vector u = Vector::Zero(12);
  Vector moved(12);
  moved << 0.01, -0.2, 0.0, 0.02, 0.0, 0.03, 0.0, 0.1, 0.0, 0.0, -0.02, 0.0;
  for (auto& p : from) p.Evaluate(u.data() + p.offset);
  for (auto& p : to) p.Evaluate(moved.data() + p.offset);
  auto fraction = [&](std::vector<ContactTerm> terms) {
    const Contacts c(std::move(terms), 1.0 / 60, false, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
    return c.MaxStepFraction(from, to);
  };
  const double alone = fraction({scene.term});
  ASSERT_GT(alone, 0.0);
  ASSERT_LT(alone, 1.0);
  ASSERT_EQ(fraction({clear}), 1.0);
  constexpr size_t chunk = Contacts::kChunk, count = 3 * chunk + 17;
  struct Place {
    size_t count, at;  // at == count: none stops the move
  };
  const Place places[] = {{count, 0},          {count, chunk - 1},     {count, chunk},      {count, 2 * chunk + 5},
                          {count, count - 1},  {2 * chunk, 2 * chunk - 1}, {count, count}};
  for (const int workers : {0, 3}) {
    kelvo::TaskScheduler scheduler(workers);
    kelvo::ScopedTaskScheduler scope(workers > 0 ? &scheduler : nullptr);
    for (const Place& place : places) {
      std::vector<ContactTerm> terms(place.count, clear);
      if (place.at < place.count) terms[place.at] = scene.term;
      EXPECT_EQ(fraction(terms), place.at < place.count ? alone : 1.0)
          << place.count << " terms, the pressing one at " << place.at << ", " << workers << " workers";
    }
  }
}

// The Hessian alone (a Newton iteration's) of a face sample that has hardly moved against its collider
// leaves out what is in proportion to the move; with the gradient, or after a real move, it is the
// whole Gauss-Newton Hessian.
TEST(ContactNormals, AStillSampleHessianDiffersOnlyByItsMove) {
  const PressedFace scene = MakePressedFace();
  ASSERT_NE(scene.block, nullptr);
  ContactTerm t = scene.term;
  std::vector<ContactTerm> terms = {t, t};
  terms[1].r = Vec3(-0.2, -0.3, 0.1);
  terms[1].colliderNormalForFriction = false;  // (the other body turns its friction normal)
  std::vector<kelvo::bodies::RigidPose> poses = scene.poses;
  Contacts contacts(terms, 1.0 / 60, false, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
  const Vector zero = Vector::Zero(12);
  for (auto& p : poses) p.Evaluate(zero.data() + p.offset);
  ASSERT_EQ(contacts.Start(poses), 2);
  auto hessian = [&](const Vector& u, int want) {
    for (auto& p : poses) p.Evaluate(u.data() + p.offset);
    Assembly out;
    out.Reset(12, want);
    contacts.Add(u, poses, out);
    kelvo::solver::SparseMatrix h;
    out.ToMatrix(12, h);
    return Eigen::MatrixXd(h);
  };
  Vector direction(12);
  direction << 0.4, -0.3, 0.2, 0.5, -0.2, 0.1, -0.1, 0.2, 0.15, 0.15, 0.1, -0.12;
  struct Case {
    double scale;   // of the move
    bool still;     // by less than 1e-4 of the lever arms
  };
  for (const Case c : {Case{1e-7, true}, Case{1e-2, false}}) {
    SCOPED_TRACE(c.still ? "still" : "moved");
    const Vector u = c.scale * direction;
    const Eigen::MatrixXd alone = hessian(u, Assembly::kHessian);
    const Eigen::MatrixXd whole = hessian(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
    ASSERT_GT(whole.norm(), 0.0);
    EXPECT_LE((alone - alone.transpose()).norm(), 1e-12 * alone.norm());
    EXPECT_GE(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(0.5 * (alone + alone.transpose())).eigenvalues().minCoeff(),
              -1e-9 * alone.norm());
    if (c.still) {
      EXPECT_NE(alone, whole);
      EXPECT_LE((alone - whole).norm(), 1e-4 * whole.norm());
    } else {
      EXPECT_EQ(alone, whole);
    }
  }
}

// Which face of a sharp corner takes its sample against a collider of outward normal c: the face whose
// outward normal m has m·c no more than 0.25 above that of every other face there (those turned most
// towards the collider, within the margin). The answers are the dot products worked out by hand; the
// body-axes form (neighbours in the axes of m and c) and the rotated form (neighbours turned by R)
// must agree with them and with each other.
struct CornerCase {
  const char* name;
  Vec3 face, neighbourA, neighbourB, collider;
  bool takes;
};

class FaceOwnership : public ::testing::TestWithParam<CornerCase> {};

TEST_P(FaceOwnership, TheFaceTurnedMostTowardsTheColliderTakesTheSample) {
  const CornerCase& c = GetParam();
  const kelvo::Real3 neighbours[2] = {{{c.neighbourA.x(), c.neighbourA.y(), c.neighbourA.z()}},
                                      {{c.neighbourB.x(), c.neighbourB.y(), c.neighbourB.z()}}};
  const kelvo::Span<const kelvo::Real3> span(neighbours, 2);
  EXPECT_EQ(kelvo::energies::FaceTakesSample(c.face, span, c.collider), c.takes);
  EXPECT_EQ(kelvo::energies::FaceTakesSample(c.face, span, kelvo::solver::Mat3d::Identity(), c.collider), c.takes);
  // The body turned by R: its face and the collider normal turned with it, the neighbours in body axes.
  const kelvo::solver::Mat3d R =
      Eigen::AngleAxisd(0.7, Vec3(1.0, 2.0, -0.5).normalized()).toRotationMatrix();
  EXPECT_EQ(kelvo::energies::FaceTakesSample(R * c.face, span, R, R * c.collider), c.takes);
}

const double kHalf = std::sqrt(0.5), kSin30 = 0.5, kCos30 = std::sqrt(0.75);

INSTANTIATE_TEST_SUITE_P(
    Corners, FaceOwnership,
    ::testing::Values(
        // A cube's bottom corner on the ground: the bottom face (m·c = -1) takes it, a side (0 > -1 + 0.25) not.
        CornerCase{"BottomOnGround", Vec3(0, -1, 0), Vec3(1, 0, 0), Vec3(0, 0, 1), Vec3(0, 1, 0), true},
        CornerCase{"SideOnGround", Vec3(1, 0, 0), Vec3(0, -1, 0), Vec3(0, 0, 1), Vec3(0, 1, 0), false},
        // Tilted 30 degrees: the bottom (-cos 30 = -0.866) still takes it; the side (-0.5 > -0.866 + 0.25) not.
        CornerCase{"BottomTilted30", Vec3(0, -1, 0), Vec3(1, 0, 0), Vec3(0, 0, 1), Vec3(-kSin30, kCos30, 0), true},
        CornerCase{"SideTilted30", Vec3(1, 0, 0), Vec3(0, -1, 0), Vec3(0, 0, 1), Vec3(-kSin30, kCos30, 0), false},
        // On the edge at 45 degrees both faces (each -0.707, within the margin of the other) take it.
        CornerCase{"BottomAt45", Vec3(0, -1, 0), Vec3(1, 0, 0), Vec3(0, 0, 1), Vec3(-kHalf, kHalf, 0), true},
        CornerCase{"SideAt45", Vec3(1, 0, 0), Vec3(0, -1, 0), Vec3(0, 0, 1), Vec3(-kHalf, kHalf, 0), true}),
    [](const ::testing::TestParamInfo<CornerCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_contact_normals
