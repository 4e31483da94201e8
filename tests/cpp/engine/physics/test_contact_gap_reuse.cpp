// The rigid contact energy keeps the gaps it measured (at the stage start, at an evaluation, at a lag)
// for later evaluations at the same coordinates or of terms whose bodies have not moved. Whatever it
// reuses, an evaluation gives what a contact energy that has never been evaluated gives at those
// coordinates with the same normal forces, bit for bit.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "collision/shape.h"
#include "energies/contact.h"
#include "energy_test_util.h"

namespace test_contact_gap_reuse {

namespace {

using kelvo::energies::Contacts;
using kelvo::energies::ContactTerm;
using kelvo::solver::Assembly;
using kelvo::solver::Vec3;
using kelvo::solver::Vector;
using Poses = std::vector<kelvo::bodies::RigidPose>;

// A box (body 0) pressed into the top of another box (body 1), which is pressed into the ground
// (pose 2, without coordinates); every sample a bottom face sample (outward normal -y) with friction.
struct Stack {
  std::shared_ptr<const kelvo::physics::Shape> ground, box;
  std::vector<ContactTerm> terms;
  Poses start;

  Stack() {
    kelvo::Error error;
    ground = kelvo::physics::Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.0, error);
    box = kelvo::physics::Shape::CreateBox(kelvo::Real3{{0.5, 0.5, 0.5}}, error);
    EXPECT_TRUE(error.IsOK());
    auto sample = [&](int colliding, int collider, const kelvo::physics::Shape& shape, const Vec3& r) {
      ContactTerm t;
      static_cast<kelvo::energies::ContactCoefficients&>(t) = kelvo::test::SmoothedContactLaw();
      t.colliding = colliding;
      t.collider = collider;
      t.r = r;
      t.hasNormal = true;
      t.sampleNormal = Vec3(0.0, -1.0, 0.0);
      t.shape = &shape;
      return t;
    };
    terms = {sample(0, 1, *box, Vec3(0.2, -0.25, 0.1)), sample(0, 1, *box, Vec3(-0.2, -0.25, -0.1)),
             sample(1, 2, *ground, Vec3(-0.3, -0.5, 0.2)), sample(1, 2, *ground, Vec3(0.3, -0.5, -0.2))};
    start.resize(3);
    start[0].offset = 0;
    start[0].x0 = Vec3(0.01, 1.25 - 0.004, 0.0);  // 4 mm into the lower box's top
    start[0].R0 = kelvo::bodies::ExpRotation(Vec3(0.0, 0.2, 0.0));
    start[1].offset = 6;
    start[1].x0 = Vec3(0.0, 0.5 - 0.003, 0.0);  // 3 mm into the ground
    start[2].offset = -1;
  }
};

// The next stage's terms: the storage's terms (the last stage's) defined anew in place as `terms`, as the
// rigid stage defines its terms. What a start sets of each term that is to be started anew holds anything
// (here NaNs, and the flags the other way), as it may in the storage.
std::vector<ContactTerm> DefinedOver(std::vector<ContactTerm> storage, const std::vector<ContactTerm>& terms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Vec3 nowhere(nan, nan, nan);
  storage.resize(terms.size());
  for (size_t k = 0; k < terms.size(); ++k) {
    ContactTerm& t = storage[k];
    kelvo::energies::Redefine(t, terms[k]);
    if (t.started) continue;
    t.startAlignment = t.lambda = t.fade = nan;
    t.startHasAlignment = t.heldCollider = true;
    t.startActive = false;
    t.frictionNormal = t.colliderNormal = t.frictionPoint = t.colliderPoint = nowhere;
    t.heldColliderPoint = t.heldColliderNormal = nowhere;
  }
  return storage;
}

// What the energy does at u: its assembly (energy, gradient, Hessian as a dense matrix).
struct Evaluation {
  double energy = 0.0;
  Vector gradient;
  Eigen::MatrixXd hessian;
};

Evaluation Evaluate(const Contacts& contacts, Poses& poses, const Vector& u, int want) {
  const Assembly a = kelvo::test::AssembleAt(contacts, poses, int(u.size()), u, want);
  Evaluation e;
  e.energy = a.energy;
  if (a.WantsGradient()) e.gradient = a.gradient;
  e.hessian = Eigen::MatrixXd::Zero(u.size(), u.size());
  for (const auto& t : a.Triplets()) e.hessian(t.row(), t.col()) += t.value();
  return e;
}

// Evaluate into an assembly that holds other energies' sums already: `energy`, `gradient` in every coordinate and,
// with a Hessian, `block` in every pair of 6x6 blocks.
Evaluation EvaluateOnto(const Contacts& contacts, Poses& poses, const Vector& u, int want, double energy,
                        const Vector& gradient, const kelvo::solver::Mat6& block = kelvo::solver::Mat6::Zero()) {
  kelvo::test::SetPosesAt(poses, u);
  Assembly a;
  a.Reset(int(u.size()), want);
  a.energy = energy;
  if (a.WantsGradient()) a.gradient = gradient;
  if (a.WantsHessian()) {
    for (int row = 0; row < int(u.size()); row += 6) {
      for (int col = 0; col < int(u.size()); col += 6) a.AddBlock(row, col, block);
    }
  }
  contacts.Add(u, poses, a);
  Evaluation e{a.energy, a.WantsGradient() ? a.gradient : Vector(), {}};
  if (a.WantsHessian()) {
    e.hessian = Eigen::MatrixXd::Zero(u.size(), u.size());
    for (const auto& t : a.Triplets()) e.hessian(t.row(), t.col()) += t.value();
  }
  return e;
}

constexpr int kGradient = Assembly::kEnergy | Assembly::kGradient;
constexpr int kHessian = Assembly::kHessian | Assembly::kExactHessian;

// Two reports of the acting samples give the same forces and distances, bit for bit.
template <typename Report>
void ExpectSameReport(const Report& acting, const Report& expected, const std::string& name) {
  ASSERT_EQ(acting.parts.size(), expected.parts.size()) << name;
  for (size_t p = 0; p < acting.parts.size(); ++p) {
    ASSERT_EQ(acting.parts[p].size(), expected.parts[p].size()) << name;
    for (size_t k = 0; k < acting.parts[p].size(); ++k) {
      EXPECT_TRUE(acting.parts[p][k].force == expected.parts[p][k].force) << name;
      EXPECT_EQ(acting.parts[p][k].distance, expected.parts[p][k].distance) << name;
    }
  }
}

TEST(ContactGapReuse, EvaluationsMatchAFreshEnergyBitForBit) {
  // A sequence of evaluations and lags of one energy started with its coordinates: at the start, the
  // upper box moved alone (the lower box's terms keep their gaps), both moved, back at the start, the lower
  // box moved alone (the upper box's terms, whose collider it is, measured again). After each, a fresh energy
  // (started without coordinates, lagged at the same points, evaluated once) must give the same bits, with
  // explicit and implicit normal forces, among the three poses the terms name and among many more (held
  // poses no term names), with the terms repeated to as many (which poses keep their gaps is then kept apart
  // from the stack).
  Vector zero = Vector::Zero(12), upper = zero, both = zero, lower = zero;
  upper.head<6>() << 0.002, -0.001, 0.0015, 0.01, -0.004, 0.006;
  both = upper;
  both.tail<6>() << -0.001, -0.0005, 0.002, 0.003, 0.002, -0.005;
  lower.tail<6>() = both.tail<6>();
  struct Step {
    const Vector* u;
    bool lag;  // a lag at u (else an evaluation)
    int want;
  };
  const Step steps[] = {{&zero, true, 0},         {&zero, false, kGradient}, {&zero, false, kHessian},
                        {&upper, false, kGradient}, {&upper, true, 0},        {&upper, false, kGradient},
                        {&upper, false, kHessian},  {&both, false, kGradient}, {&both, false, kHessian},
                        {&both, true, 0},           {&zero, false, kGradient}, {&lower, false, kGradient},
                        {&zero, false, kGradient},  {&upper, false, kGradient | kHessian}};
  struct Case {
    bool implicitNormalForce;
    size_t poseCount, copies;  // (the poses past the first three held, named by no term; each term `copies` times)
  };
  for (const auto& [implicitNormalForce, poseCount, copies] :
       {Case{false, 3, 1}, Case{true, 3, 1}, Case{false, 300, 75}}) {
    Stack stack;
    stack.start.resize(poseCount);
    const std::vector<ContactTerm> once = stack.terms;
    for (size_t c = 1; c < copies; ++c) stack.terms.insert(stack.terms.end(), once.begin(), once.end());
    Poses poses = stack.start;
    kelvo::test::SetPosesAt(poses, zero);
    Contacts contacts(stack.terms, 1.0 / 60, implicitNormalForce, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
    ASSERT_EQ(contacts.Start(poses, &zero), int(4 * copies));
    std::vector<const Vector*> lagged;  // where the energy was lagged, in order
    for (size_t s = 0; s < std::size(steps); ++s) {
      const Step& step = steps[s];
      const std::string name = "step " + std::to_string(s) + (implicitNormalForce ? ", implicit" : ", explicit") +
                               ", " + std::to_string(poseCount) + " poses";
      if (step.lag) {
        kelvo::test::SetPosesAt(poses, *step.u);
        contacts.LagAt(*step.u, poses);
        lagged.push_back(step.u);
        continue;
      }
      const Evaluation got = Evaluate(contacts, poses, *step.u, step.want);
      Poses fresh = stack.start;
      kelvo::test::SetPosesAt(fresh, zero);
      Contacts reference(stack.terms, 1.0 / 60, implicitNormalForce, kelvo::CoulombFrictionModel::C1_REGULARIZED,
                         false);
      reference.Start(fresh);
      for (const Vector* at : lagged) {
        kelvo::test::SetPosesAt(fresh, *at);
        reference.Lag(fresh);
      }
      const Evaluation want = Evaluate(reference, fresh, *step.u, step.want);
      EXPECT_EQ(got.energy, want.energy) << name;
      EXPECT_TRUE(got.gradient.size() == want.gradient.size() && got.gradient == want.gradient) << name;
      EXPECT_TRUE(got.hessian == want.hessian) << name;
      // The acting samples the report gives there (from the records, or measured again).
      const auto acting = contacts.Report(*step.u, poses), expected = reference.Report(*step.u, fresh);
      ExpectSameReport(acting, expected, name);
    }
  }
}

TEST(ContactGapReuse, TermThatStopsPressingRecordsNothingActing) {
  // A sample of the lower box 7 mm above the ground at the start (not pressed: no normal force from the start),
  // evaluated where the box has sunk 10 mm onto it, then at the start again, where it adds nothing: its record there
  // must say so (the energy, its gradient and the report from the records those of a fresh energy), not keep the
  // part the evaluation before recorded.
  const Vector zero = Vector::Zero(12);
  Vector sunk = zero;
  sunk[7] = -0.01;
  auto acting = [](const auto& report) {
    size_t n = 0;
    for (const auto& part : report.parts) n += part.size();
    return n;
  };
  for (const bool implicitNormalForce : {false, true}) {
    const std::string name = implicitNormalForce ? "implicit" : "explicit";
    Stack stack;
    ContactTerm above = stack.terms[2];
    above.r = Vec3(0.0, -0.49, 0.0);
    stack.terms.push_back(above);
    auto make = [&] {
      return Contacts(stack.terms, 1.0 / 60, implicitNormalForce, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
    };
    Poses poses = stack.start;
    kelvo::test::SetPosesAt(poses, zero);
    Contacts contacts = make();
    ASSERT_EQ(contacts.Start(poses, &zero), 4) << name;
    Evaluate(contacts, poses, sunk, kGradient);
    ASSERT_EQ(acting(contacts.Report(sunk, poses)), 5u) << name;
    const Evaluation got = Evaluate(contacts, poses, zero, kGradient);
    Poses fresh = stack.start;
    kelvo::test::SetPosesAt(fresh, zero);
    Contacts reference = make();
    reference.Start(fresh);
    const Evaluation want = Evaluate(reference, fresh, zero, kGradient);
    EXPECT_EQ(got.energy, want.energy) << name;
    EXPECT_TRUE(got.gradient == want.gradient) << name;
    const auto report = contacts.Report(zero, poses);
    EXPECT_EQ(acting(report), 4u) << name;
    ExpectSameReport(report, reference.Report(zero, fresh), name);
  }
}

// The upper box moved and turned; the same with the lower box hardly moved too.
Vector UpperMoved() {
  Vector u = Vector::Zero(12);
  u.head<6>() << 0.002, -0.001, 0.0015, 0.01, -0.004, 0.006;
  return u;
}
Vector BothMoved() {
  Vector u = UpperMoved();
  u.tail<6>() << -1e-9, 0.0, 1e-9, 0.0, 2e-9, 0.0;
  return u;
}

TEST(ContactGapReuse, HessianAssembledWithTheGradientIsTheHessianAlone) {
  // An energy told that the last stage asked for no Hessian assembles one with its first gradient (in
  // parts, with more terms than one chunk holds; with one chunk, kept add by add where that gradient is at the
  // start's coordinates) and hands it to the evaluation of the Hessian alone at the same coordinates. That
  // Hessian must be the bits a fresh energy assembles alone there (the upper box's turning friction normals and
  // the lower box's that hardly moved), also after a lag there changed the normal forces, and also when the
  // Hessian comes at other coordinates.
  const Vector zero = Vector::Zero(12), upper = UpperMoved(), both = BothMoved();
  struct Case {
    const char* name;
    const Vector* at;         // where the gradient is evaluated
    const Vector* hessianAt;  // and then the Hessian
    bool lag;                 // a lag at `at` between the two
  };
  const Case cases[] = {{"at the gradient's point", &upper, &upper, false},
                        {"lagged between", &upper, &upper, true},
                        {"at other coordinates", &upper, &both, false},
                        {"lower box hardly moved", &both, &both, false},
                        {"at the start", &zero, &zero, false},
                        {"at the start, lagged between", &zero, &zero, true},
                        {"at the start, the Hessian elsewhere", &zero, &upper, false}};
  Stack stack;
  std::vector<ContactTerm> chunks;
  while (chunks.size() <= Contacts::kChunk) chunks.insert(chunks.end(), stack.terms.begin(), stack.terms.end());
  for (const std::vector<ContactTerm>* set : {&stack.terms, &chunks}) {
    const std::vector<ContactTerm>& terms = *set;
    for (const bool implicitNormalForce : {false, true}) {
      for (const Case& c : cases) {
        const std::string name = std::string(c.name) + (implicitNormalForce ? ", implicit" : ", explicit") +
                                 (set == &chunks ? ", chunks" : ", one chunk");
        auto evaluate = [&](bool fused) {
          Poses poses = stack.start;
          kelvo::test::SetPosesAt(poses, zero);
          Contacts::Storage storage;
          storage.hessianWant = fused ? kHessian : 0;  // (the last stage asked for none)
          Contacts contacts(terms, std::move(storage), 1.0 / 60, implicitNormalForce,
                            kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
          contacts.Start(poses, &zero);
          const Evaluation gradient = Evaluate(contacts, poses, *c.at, kGradient);
          if (c.lag) {
            kelvo::test::SetPosesAt(poses, *c.at);
            contacts.LagAt(*c.at, poses);
          }
          return std::make_pair(gradient, Evaluate(contacts, poses, *c.hessianAt, kHessian));
        };
        const auto [gradient, hessian] = evaluate(true);
        const auto [gradientAlone, hessianAlone] = evaluate(false);
        EXPECT_EQ(gradient.energy, gradientAlone.energy) << name;
        EXPECT_TRUE(gradient.gradient == gradientAlone.gradient) << name;
        EXPECT_TRUE(hessian.hessian == hessianAlone.hessian) << name;
        EXPECT_GT(hessian.hessian.norm(), 0.0) << name;
      }
    }
  }
}

TEST(ContactGapReuse, StartTakenFromTheLastStartOnlyWhereNothingItReadsChanged) {
  // A stage's start takes a term's start from the storage the last stage handed on where the term is
  // defined alike and its two poses are the same. After a start at the stack's poses, each case changes
  // what the next start reads; the next energy (with that storage) must give what a fresh one gives
  // there, bit for bit: its pressed count, its evaluation with friction at moved coordinates, its report.
  // Also with the friction planes and fades of the start (explicit normals), and with the lower box
  // tilted, so that the start's friction normals, collider normals and fades are none of a term's
  // defaults: every part of a start taken must be the last start's. The next energy's terms are the last
  // ones defined anew in place (Redefine); those to be started anew come with their start's fields left
  // over: a measured start sets all of them.
  Vector zero = Vector::Zero(12), moved = zero;
  moved << 0.002, -0.001, 0.0015, 0.01, -0.004, 0.006, -0.001, -0.0005, 0.002, 0.003, 0.002, -0.005;
  kelvo::Error error;
  const auto otherGround = kelvo::physics::Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.001, error);
  struct Case {
    const char* name;
    std::function<void(std::vector<ContactTerm>&, Poses&)> change;
  };
  const Case cases[] = {
      {"nothing", [](std::vector<ContactTerm>&, Poses&) {}},
      {"the upper box set elsewhere", [](std::vector<ContactTerm>&, Poses& p) { p[0].x0.x() += 1e-3; }},
      {"the upper box turned", [](std::vector<ContactTerm>&, Poses& p) {
         p[0].R0 = kelvo::bodies::ExpRotation(Vec3(0.0, 0.2000001, 0.0));
       }},
      {"the lower box a fixed body", [](std::vector<ContactTerm>&, Poses& p) { p[1].offset = -1; }},
      {"a friction coefficient", [](std::vector<ContactTerm>& t, Poses&) { t[2].friction *= 0.5; }},
      {"a penalty threshold", [](std::vector<ContactTerm>& t, Poses&) { t[0].threshold += 1e-4; }},
      {"the first term gone", [](std::vector<ContactTerm>& t, Poses&) { t.erase(t.begin()); }},
      {"the upper box gone", [](std::vector<ContactTerm>& t, Poses&) { t.erase(t.begin(), t.begin() + 2); }},
      {"a term added", [](std::vector<ContactTerm>& t, Poses&) {
         t.push_back(t[1]);
         t.back().r.x() += 0.05;
       }},
      {"another ground", [&](std::vector<ContactTerm>& t, Poses&) { t[2].shape = t[3].shape = otherGround.get(); }},
  };
  struct Variant {
    bool implicitNormalForce, explicitNormals;
    double tilt;  // of the lower box about z [rad]
    bool lagByPoses = false;  // the last stage's lag at the moved poses (Lag), not at their coordinates (LagAt)
  };
  const Variant variants[] = {{false, false, 0.0}, {true, false, 0.0}, {false, true, 0.0},
                              {false, false, 0.005}, {true, true, 0.005}, {true, false, 0.0, true}};
  for (const Variant& v : variants) {
    const bool implicitNormalForce = v.implicitNormalForce;
    Stack stack;
    for (ContactTerm& t : stack.terms) t.explicitNormals = v.explicitNormals;
    stack.start[1].R0 = kelvo::bodies::ExpRotation(Vec3(0.0, 0.0, v.tilt));
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (implicitNormalForce ? ", implicit" : ", explicit") +
                               (v.explicitNormals ? ", normals of the start" : "") +
                               (v.tilt != 0.0 ? ", tilted" : "") + (v.lagByPoses ? ", lagged by poses" : "");
      auto make = [&](std::vector<ContactTerm> terms, Contacts::Storage storage) {
        return Contacts(std::move(terms), std::move(storage), 1.0 / 60, implicitNormalForce,
                        kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
      };
      Poses poses = stack.start;
      kelvo::test::SetPosesAt(poses, zero);
      Contacts last = make(stack.terms, {});
      last.Start(poses, &zero);
      Evaluate(last, poses, moved, kGradient);  // (the storage's records and lagged state changed after)
      if (v.lagByPoses) {
        kelvo::test::SetPosesAt(poses, moved);
        last.Lag(poses);
      } else {
        last.LagAt(moved, poses);
      }
      std::vector<ContactTerm> terms = stack.terms;
      Poses next = stack.start;
      c.change(terms, next);
      Poses fresh = next;
      kelvo::test::SetPosesAt(next, zero);
      kelvo::test::SetPosesAt(fresh, zero);
      Contacts::Storage storage = last.TakeStorage();
      std::vector<ContactTerm> defined = DefinedOver(std::move(storage.terms), terms);
      Contacts taken = make(std::move(defined), std::move(storage)), reference = make(terms, {});
      EXPECT_EQ(taken.Start(next, &zero), reference.Start(fresh, &zero)) << name;
      const Evaluation got = Evaluate(taken, next, moved, kGradient);
      const Evaluation want = Evaluate(reference, fresh, moved, kGradient);
      EXPECT_EQ(got.energy, want.energy) << name;
      EXPECT_TRUE(got.gradient == want.gradient) << name;
      EXPECT_NE(want.energy, 0.0) << name;
      const auto acting = taken.Report(zero, next), expected = reference.Report(zero, fresh);
      ExpectSameReport(acting, expected, name);
    }
  }
}

TEST(ContactGapReuse, FirstEvaluationTakenFromTheLastStageOnlyWhereNothingItReadsChanged) {
  // A stage whose start takes every term's start with its normal force as it was, at the coordinates where
  // the last stage made the evaluation its parts and records still hold, takes that evaluation as its
  // first (more terms than one chunk holds: its parts; one chunk: what it added, add by add, added again to
  // the sums the next stage's assembly holds, here other energies' sums that the last one's did not hold, its
  // Hessian's blocks as its gradients). Each case changes what the next stage's first evaluation reads, or what
  // the last stage did after its evaluation; the next energy must give what a fresh one gives, bit for bit: its
  // evaluation with the gradient, the Hessian alone after it (onto other energies' blocks), its report. The
  // stages start at moved coordinates, so that friction and damping (which read the stage length) act.
  // Each case also with a last stage whose evaluation assembled the Hessian with its gradient (the one
  // before asked for one): a Hessian asked for where the next stage took that evaluation takes those
  // parts too, but only of the form they were made in; and with a stage between the two that took the
  // evaluation and asked for nothing more (the parts handed on twice).
  Vector zero = Vector::Zero(12), moved = zero;
  moved << 0.002, -0.001, 0.0015, 0.01, -0.004, 0.006, -0.001, -0.0005, 0.002, 0.003, 0.002, -0.005;
  const Vector other = BothMoved();
  constexpr double h = 1.0 / 60;
  struct Case {
    const char* name;
    std::function<void(std::vector<ContactTerm>&, Poses&)> change;  // (none: nothing changed)
    std::function<void(Contacts&, Poses&)> after;  // what the last stage did after its evaluation (none: nothing)
    double stage = h;             // the next stage's length
    bool fitted = false;          // its friction Hessian's form
    const Vector* first = nullptr;  // where it evaluates first (null: at its start)
    int hessian = kHessian;       // the form of the Hessian it asks for after that
  };
  const Case cases[] = {
      {"nothing"},
      {"the upper box set elsewhere", [](std::vector<ContactTerm>&, Poses& p) { p[0].x0.x() += 1e-3; }},
      {"a friction coefficient", [](std::vector<ContactTerm>& t, Poses&) { t[2].friction *= 0.5; }},
      {"the first term gone", [](std::vector<ContactTerm>& t, Poses&) { t.erase(t.begin()); }},
      {"the last term gone", [](std::vector<ContactTerm>& t, Poses&) { t.pop_back(); }},
      {"another stage length", {}, {}, 0.5 * h},
      {"fitted friction Hessians", {}, {}, h, true},
      {"first evaluated elsewhere", {}, {}, h, false, &other},
      {"the Hessian alone after it", {}, [&](Contacts& c, Poses& p) { Evaluate(c, p, moved, kHessian); }},
      {"evaluated elsewhere after it", {}, [&](Contacts& c, Poses& p) { Evaluate(c, p, other, kGradient); }},
      {"lagged elsewhere after it", {}, [&](Contacts& c, Poses& p) {
         kelvo::test::SetPosesAt(p, other);
         c.LagAt(other, p);
       }},
      {"a Hessian of the fitted form", {}, {}, h, false, nullptr, kHessian | Assembly::kFittedSaturation},
  };
  Stack stack;
  std::vector<ContactTerm> chunks;
  while (chunks.size() <= Contacts::kChunk) chunks.insert(chunks.end(), stack.terms.begin(), stack.terms.end());
  struct Last {
    bool fused;    // its evaluation assembled the Hessian too (in parts, or kept add by add with one chunk)
    bool between;  // a stage between that took it
  };
  const Last lasts[] = {{false, false}, {true, false}, {true, true}};
  // (the other energies' sums in the next stage's assembly)
  Vector others(12);
  others << 301.3, -1.7e3, 2.9e4, 0.011, -23.3, 0.7, -4.1e3, 13.3, 370.1, -0.019, 2.9e4, 1.3e3;
  kelvo::solver::Mat6 otherBlocks;
  for (int k = 0; k < 36; ++k) otherBlocks(k / 6, k % 6) = others(k % 12) * (1.0 + 0.37 * (k / 12));
  for (const std::vector<ContactTerm>* set : {&stack.terms, &chunks}) {
    const std::vector<ContactTerm>& stageTerms = *set;
    for (const bool implicitNormalForce : {false, true}) {
      for (const Last& l : lasts) {
        for (const Case& c : cases) {
          const std::string name = std::string(c.name) + (implicitNormalForce ? ", implicit" : ", explicit") +
                                   (l.fused ? ", with its Hessian" : "") + (l.between ? ", a stage between" : "") +
                                   (set == &chunks ? ", chunks" : ", one chunk");
          auto make = [&](std::vector<ContactTerm> terms, Contacts::Storage storage, double stage, bool fitted) {
            return Contacts(std::move(terms), std::move(storage), stage, implicitNormalForce,
                            kelvo::CoulombFrictionModel::C1_REGULARIZED, fitted);
          };
          Poses poses = stack.start;
          kelvo::test::SetPosesAt(poses, moved);
          Contacts::Storage before;
          before.hessianWant = l.fused ? kHessian : 0;
          Contacts earlier = make(stageTerms, std::move(before), h, false);
          earlier.Start(poses, &moved);
          Evaluate(earlier, poses, moved, kGradient);
          std::optional<Contacts> between;
          if (l.between) {
            Contacts::Storage storage = earlier.TakeStorage();
            between.emplace(DefinedOver(std::move(storage.terms), stageTerms), std::move(storage), h,
                            implicitNormalForce, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
            between->Start(poses, &moved);
            Evaluate(*between, poses, moved, kGradient);
          }
          Contacts& last = l.between ? *between : earlier;
          if (c.after) c.after(last, poses);
          std::vector<ContactTerm> terms = stageTerms;
          Poses next = stack.start;
          if (c.change) c.change(terms, next);
          Poses fresh = next;
          kelvo::test::SetPosesAt(next, moved);
          kelvo::test::SetPosesAt(fresh, moved);
          Contacts::Storage storage = last.TakeStorage();
          std::vector<ContactTerm> defined = DefinedOver(std::move(storage.terms), terms);
          Contacts taken = make(std::move(defined), std::move(storage), c.stage, c.fitted);
          Contacts reference = make(terms, {}, c.stage, c.fitted);
          EXPECT_EQ(taken.Start(next, &moved), reference.Start(fresh, &moved)) << name;
          const Vector& first = c.first != nullptr ? *c.first : moved;
          const Evaluation got = EvaluateOnto(taken, next, first, kGradient, 1234.567, others);
          const Evaluation want = EvaluateOnto(reference, fresh, first, kGradient, 1234.567, others);
          EXPECT_EQ(got.energy, want.energy) << name;
          EXPECT_TRUE(got.gradient == want.gradient) << name;
          EXPECT_NE(want.energy, 1234.567) << name;
          ExpectSameReport(taken.Report(first, next), reference.Report(first, fresh), name);
          const Evaluation gotHessian = EvaluateOnto(taken, next, first, c.hessian, 1234.567, others, otherBlocks);
          const Evaluation wantHessian =
              EvaluateOnto(reference, fresh, first, c.hessian, 1234.567, others, otherBlocks);
          EXPECT_TRUE(gotHessian.hessian == wantHessian.hessian) << name;
          EXPECT_EQ(gotHessian.energy, wantHessian.energy) << name;
          EXPECT_GT(Evaluate(reference, fresh, first, c.hessian).hessian.norm(), 0.0) << name;
          // (a Hessian of another form than the parts' is another Hessian: those parts would be wrong there)
          if (c.hessian != kHessian) {
            EXPECT_FALSE(wantHessian.hessian ==
                         EvaluateOnto(reference, fresh, first, kHessian, 1234.567, others, otherBlocks).hessian)
                << name;
          }
        }
      }
    }
  }
}

TEST(ContactGapReuse, GradientWithTheHessianIsTheTwoEvaluations) {
  // AddWithHessian visits each term once for the evaluation with a gradient and, into another assembly,
  // what the Hessian alone adds there after it: both must be the bits of the two evaluations in turn (the
  // upper box's turning friction normals, the lower box's that hardly moved), with one chunk of terms and
  // with more, added to a Hessian that already holds blocks of the same bodies.
  const Vector zero = Vector::Zero(12), upper = UpperMoved(), both = BothMoved();
  Stack stack;
  std::vector<ContactTerm> many;
  while (many.size() <= Contacts::kChunk) many.insert(many.end(), stack.terms.begin(), stack.terms.end());
  for (const std::vector<ContactTerm>* terms : {&stack.terms, &many}) {
    for (const Vector* at : {&upper, &both}) {
      for (const bool implicitNormalForce : {false, true}) {
        const std::string name = std::to_string(terms->size()) + " terms, " + (at == &upper ? "upper" : "both") +
                                 (implicitNormalForce ? ", implicit" : ", explicit");
        auto evaluate = [&](bool together) {
          Poses poses = stack.start;
          kelvo::test::SetPosesAt(poses, zero);
          Contacts contacts(*terms, 1.0 / 60, implicitNormalForce, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
          contacts.Start(poses, &zero);
          kelvo::test::SetPosesAt(poses, *at);
          std::pair<Assembly, Assembly> out;
          out.first.Reset(12, kGradient);
          out.second.Reset(12, kHessian);
          contacts.Add(*at, poses, out.second);  // (blocks there before)
          if (together) {
            contacts.AddWithHessian(*at, poses, out.first, out.second);
          } else {
            contacts.Add(*at, poses, out.first);
            contacts.Add(*at, poses, out.second);
          }
          return out;
        };
        const auto [gradient, hessian] = evaluate(true);
        const auto [gradientAlone, hessianAlone] = evaluate(false);
        EXPECT_EQ(gradient.energy, gradientAlone.energy) << name;
        EXPECT_TRUE(gradient.gradient == gradientAlone.gradient) << name;
        EXPECT_EQ(hessian.energy, hessianAlone.energy) << name;
        const auto entries = hessian.Triplets(), entriesAlone = hessianAlone.Triplets();
        ASSERT_EQ(entries.size(), entriesAlone.size()) << name;
        for (size_t k = 0; k < entries.size(); ++k) {
          EXPECT_EQ(entries[k].row(), entriesAlone[k].row()) << name;
          EXPECT_EQ(entries[k].col(), entriesAlone[k].col()) << name;
          EXPECT_EQ(entries[k].value(), entriesAlone[k].value()) << name;
        }
        EXPECT_FALSE(entries.empty()) << name;
      }
    }
  }
}

}  // namespace

}  // namespace test_contact_gap_reuse
