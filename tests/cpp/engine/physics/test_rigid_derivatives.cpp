// The closed-form derivatives behind the exact step derivatives: of the rotation maps, of the free
// rotation and the new angular velocity, and of the signed distance (its Hessian), each against
// central differences of the function it differentiates; and a pose evaluated unturned against the
// exponential's series it leaves out, bit for bit.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "energies/rigid_derivatives.h"
#include "collision/shape.h"
#include "energies/rigid_coordinates.h"

namespace test_rigid_derivatives {

namespace {

using kelvo::bodies::Mat3d;
using kelvo::bodies::Vec3;
namespace bodies = kelvo::bodies;

// ∂f/∂x at x by central differences of step h.
Mat3d CentralDifference(const std::function<Vec3(const Vec3&)>& f, const Vec3& x, double h) {
  Mat3d d;
  for (int j = 0; j < 3; ++j) {
    Vec3 e = Vec3::Zero();
    e[j] = h;
    d.col(j) = (f(x + e) - f(x - e)) / (2.0 * h);
  }
  return d;
}

// Within `tolerance` of the larger of the differences and `floor` (the scale of a map whose derivative
// vanishes at the point, where the differences are round-off).
void ExpectClose(const Mat3d& exact, const Mat3d& differences, double tolerance, const char* what,
                 double floor = 1e-12) {
  const double scale = std::max(differences.cwiseAbs().maxCoeff(), floor);
  EXPECT_LE((exact - differences).cwiseAbs().maxCoeff(), tolerance * scale) << what << "\nexact\n"
                                                                             << exact << "\ndifferences\n"
                                                                             << differences;
}

const Vec3 kAxis = Vec3(0.48, -0.6, 0.64);
// Rotation vectors from the identity (the series branches) to beyond a half turn's neighbourhood.
const double kAngles[] = {0.0, 1e-5, 0.05, 0.0999, 0.1001, 0.7, 2.5};

TEST(RigidDerivatives, RightJacobianMapsMatchCentralDifferences) {
  const Vec3 y(0.3, -1.2, 0.7);
  for (double angle : kAngles) {
    const Vec3 v = angle * kAxis;
    ExpectClose(bodies::RightJacobianTransposeDerivative(v, y),
                CentralDifference([&](const Vec3& x) { return Vec3(bodies::RightJacobian(x).transpose() * y); }, v, 1e-6),
                1e-7, "Jr(v)^T y");
    ExpectClose(bodies::InverseRightJacobianTransposeDerivative(v, y),
                CentralDifference(
                    [&](const Vec3& x) { return Vec3(bodies::RightJacobian(x).transpose().partialPivLu().solve(y)); },
                    v, 1e-6),
                1e-7, "Jr(v)^-T y");
  }
}

// The Cayley vector c = 2 tan(a/2) v/a that a sphere's friction point turns by: its Jacobian and the
// Jacobian's derivative against central differences, both sides of the series branch; c against the
// midpoint rule's own relation, exp(v) = (I - [c/2]x)⁻¹ (I + [c/2]x).
TEST(RigidDerivatives, CayleyMapsMatchCentralDifferencesAndTheMidpointRotation) {
  const Vec3 w(0.3, -1.2, 0.7);
  for (double angle : kAngles) {
    const Vec3 v = angle * kAxis;
    ExpectClose(bodies::CayleyJacobian(v), CentralDifference(bodies::CayleyVector, v, 1e-6), 1e-7, "K(v)");
    ExpectClose(bodies::CayleyJacobianDerivative(v, w),
                CentralDifference([&](const Vec3& x) { return Vec3(bodies::CayleyJacobian(x) * w); }, v, 1e-6), 1e-7,
                "K(v) w", w.norm());
    const Mat3d half = bodies::Skew(0.5 * bodies::CayleyVector(v));
    const Mat3d cayley = (Mat3d::Identity() - half).inverse() * (Mat3d::Identity() + half);
    EXPECT_LE((cayley - bodies::ExpRotation(v)).cwiseAbs().maxCoeff(), 1e-14) << angle;
  }
}

const Mat3d kInertia = (Mat3d() << 0.3, 0.02, -0.01, 0.02, 0.5, 0.03, -0.01, 0.03, 0.8).finished();

TEST(RigidDerivatives, FreeRotationMatchesCentralDifferences) {
  const Mat3d inverse = kInertia.inverse();
  const double h = 0.01;
  // From rest, spinning slowly (the series of the Cayley angle) and fast.
  for (double rate : {0.0, 0.5, 40.0}) {
    const Vec3 omega = rate * Vec3(0.3, 1.0, -0.4), torque(0.2, -0.1, 0.3);
    const Vec3 pi = kInertia * omega + h * torque;
    // π moved through the angular velocity.
    auto motion = [&](const Vec3& p) { return bodies::PredictRotation(kInertia, inverse, inverse * (p - h * torque), torque, h); };
    const bodies::FreeRotationDerivatives d = bodies::PredictRotationDerivatives(inverse, motion(pi), pi, h);
    const double step = 1e-6 * std::max(1.0, pi.norm());
    ExpectClose(d.dtheta, CentralDifference([&](const Vec3& p) { return motion(p).dtheta; }, pi, step), 1e-7, "dθ̂");
    ExpectClose(d.momentum, CentralDifference([&](const Vec3& p) { return motion(p).momentum; }, pi, step), 1e-7,
                "Π'");
  }
}

TEST(RigidDerivatives, FinalAngularVelocityMatchesCentralDifferences) {
  const Mat3d inverse = kInertia.inverse();
  const double h = 0.01;
  const bodies::RigidFreeMotion free =
      bodies::PredictRotation(kInertia, inverse, Vec3(2.0, -1.0, 3.0), Vec3(0.2, -0.1, 0.3), h);
  const Vec3 orbital(0.01, -0.02, 0.03);
  for (double angle : {0.0, 0.03, 0.4}) {
    const Vec3 dtheta = free.dtheta + angle * kAxis;
    const bodies::FinalAngularVelocityDerivatives d =
        bodies::FinalAngularVelocityDerivative(kInertia, inverse, free, dtheta, h);
    auto omega = [&](const Vec3& x, const bodies::RigidFreeMotion& f, const Vec3& o) {
      return bodies::FinalAngularVelocity(kInertia, inverse, f, x, o, h);
    };
    ExpectClose(d.dtheta, CentralDifference([&](const Vec3& x) { return omega(x, free, orbital); }, dtheta, 1e-7),
                1e-6, "by dθ");
    ExpectClose(d.freeDtheta, CentralDifference([&](const Vec3& x) {
                  bodies::RigidFreeMotion f = free;
                  f.dtheta = x;
                  return omega(dtheta, f, orbital);
                }, free.dtheta, 1e-7), 1e-6, "by dθ̂");
    ExpectClose(d.freeMomentum, CentralDifference([&](const Vec3& x) {
                  bodies::RigidFreeMotion f = free;
                  f.momentum = x;
                  return omega(dtheta, f, orbital);
                }, free.momentum, 1e-6), 1e-6, "by Π'");
    ExpectClose(d.orbital, CentralDifference([&](const Vec3& x) { return omega(dtheta, free, x); }, orbital, 1e-6),
                1e-6, "by the orbital momentum");
  }
}

// The free rotation's midpoint momentum and the new angular velocity's impulse satisfy the equations they
// are solved from, also at turns so large in a step that their 3x3 solves exchange rows (matrices far from
// the identity): Π_mid = Π + (h/2) Π_mid × I⁻¹ Π_mid, and h Jr(dθ)ᵀ impulse = I (dθ - dθ̂) - h² residual.
TEST(RigidDerivatives, FreeRotationAndFinalAngularVelocitySolveTheirEquations) {
  const Mat3d inverse = kInertia.inverse();
  const double h = 0.05;
  const Vec3 torque(0.2, -0.1, 0.3);
  for (double rate : {0.5, 40.0, 400.0}) {
    const Vec3 omega = rate * Vec3(0.3, 1.0, -0.4);
    const Vec3 pi = kInertia * omega + h * torque;
    const Vec3 mid = 0.5 * (bodies::PredictRotation(kInertia, inverse, omega, torque, h).momentum + pi);
    EXPECT_LE((mid - pi - 0.5 * h * mid.cross(inverse * mid)).norm(), 1e-12 * pi.norm()) << rate;
  }
  const bodies::RigidFreeMotion free = bodies::PredictRotation(kInertia, inverse, Vec3(2.0, -1.0, 3.0), torque, h);
  const Vec3 residual(0.3, -0.2, 0.1);
  for (const Vec3& axis : {kAxis, Vec3(0.0, 0.0, 1.0), Vec3(0.6, 0.8, 0.0)}) {
    for (double angle : {0.4, 2.0, 2.8}) {
      const Vec3 dtheta = angle * axis;
      const Vec3 omega = bodies::FinalAngularVelocity(kInertia, inverse, free, dtheta, Vec3::Zero(), h, residual);
      const Vec3 carried = bodies::ExpRotation(-dtheta) * (bodies::ExpRotation(free.dtheta) * free.momentum);
      const Vec3 change = kInertia * (dtheta - free.dtheta) - h * h * residual;
      EXPECT_LE((h * bodies::RightJacobian(dtheta).transpose() * (kInertia * omega - carried) - change).norm(),
                1e-12 * change.norm())
          << angle << " about " << axis.transpose();
    }
  }
}

TEST(RigidDerivatives, SignedDistanceHessianMatchesCentralDifferences) {
  kelvo::Error error;
  const auto sphere = kelvo::physics::Shape::CreateSphere(0.5, error);
  const auto box = kelvo::physics::Shape::CreateBox(kelvo::Real3{{0.3, 0.2, 0.1}}, error);
  const auto plane = kelvo::physics::Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 1.0}}, 0.2, error);
  ASSERT_TRUE(error.IsOK()) << error.message;
  const struct {
    const char* name;
    const kelvo::physics::Shape& shape;
    Vec3 point;
  } cases[] = {
      {"sphere outside", *sphere, Vec3(0.4, 0.5, -0.2)},  {"sphere inside", *sphere, Vec3(0.1, -0.2, 0.05)},
      {"box face", *box, Vec3(0.1, 0.35, 0.02)},          {"box edge", *box, Vec3(0.4, 0.3, 0.05)},
      {"box corner", *box, Vec3(-0.4, 0.3, -0.25)},       {"box inside", *box, Vec3(0.1, 0.05, 0.02)},
      {"plane", *plane, Vec3(0.3, 0.1, -0.4)},
  };
  for (const auto& c : cases) {
    auto gradient = [&](const Vec3& p) {
      kelvo::Real3 g;
      c.shape.SignedDistance(kelvo::Real3{{p.x(), p.y(), p.z()}}, g);
      return Vec3(g[0], g[1], g[2]);
    };
    const kelvo::physics::Mat3 m = c.shape.SignedDistanceHessian(kelvo::Real3{{c.point.x(), c.point.y(), c.point.z()}});
    Mat3d exact;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) exact(i, j) = m(i, j);
    }
    const Mat3d differences = CentralDifference(gradient, c.point, 1e-6);
    EXPECT_LE((exact - differences).cwiseAbs().maxCoeff(), 1e-7) << c.name << "\n" << exact << "\n" << differences;
  }
}

// A pose evaluated at rotation coordinates that are all zero (the stage's start) takes R0 and the identity as
// they are, without the exponential's series: every field the same bits as the series gives, for start
// rotations whose product by the identity gives them back and for those where it does not (a -0 beside
// a positive entry becomes +0, a NaN spreads along its row), and for zero coordinates of either sign.
TEST(RigidDerivatives, UnturnedPoseIsTheSeriesBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  Mat3d quarter, halfTurn, signedZero, withNaN, withInf;
  quarter << 0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0;
  halfTurn << -1.0, -0.0, -0.0, -0.0, -1.0, -0.0, 0.0, 0.0, 1.0;  // (rows of signed zeros that stay -0)
  signedZero << 1.0, -0.0, 0.0, 0.0, 1.0, 0.0, -0.0, 0.0, 1.0;
  withNaN = Mat3d::Identity(), withNaN(1, 2) = nan;
  withInf = Mat3d::Identity(), withInf(2, 0) = inf;
  const struct {
    const char* what;
    Mat3d R0;
    bool keptAsItIs;  // whether R0 comes back bit for bit
  } starts[] = {{"identity", Mat3d::Identity(), true},
                {"general", bodies::ExpRotation(Vec3(0.3, -0.2, 0.5)), true},
                {"quarter turn with exact zeros", quarter, true},
                {"half turn with -0 rows", halfTurn, true},
                {"-0 beside positive entries", signedZero, false},
                {"NaN", withNaN, false},
                {"infinity", withInf, false}};
  const double coordinates[][6] = {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
                                   {1e-3, -0.0, 2.0, 0.0, 0.0, 0.0},
                                   {0.0, 0.0, 0.0, -0.0, 0.0, -0.0},
                                   {-0.0, -0.5, 0.0, -0.0, -0.0, -0.0}};
  auto same = [](const auto& a, const auto& b) { return std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0; };
  for (const auto& start : starts) {
    for (const auto& u : coordinates) {
      SCOPED_TRACE(::testing::Message() << start.what << ", u = " << Eigen::Map<const kelvo::bodies::Vec6>(u).transpose());
      bodies::RigidPose shortcut, series;
      shortcut.offset = series.offset = 0;
      shortcut.x0 = series.x0 = Vec3(1.5, -0.0, 0.0);
      shortcut.R0 = series.R0 = start.R0;
      shortcut.Evaluate(u);
      series.EvaluateTurned(u);
      EXPECT_TRUE(same(shortcut.x, series.x));
      EXPECT_TRUE(same(shortcut.R, series.R)) << shortcut.R << "\nseries\n" << series.R;
      EXPECT_TRUE(same(shortcut.Jr, series.Jr));
      EXPECT_TRUE(same(shortcut.RJr, series.RJr));
      EXPECT_TRUE(same(shortcut.dtheta, series.dtheta));
      EXPECT_EQ(same(series.R, start.R0), start.keptAsItIs);
    }
  }
}

// The new angular velocity at an unturned stage end (dθ all ±0), which takes exp(-dθ) and Jr(dθ) as the identity,
// against the form that makes both from the series, bit for bit: free momenta with -0, NaN and infinite entries,
// and residuals with signed zeros.
TEST(RigidDerivatives, UnturnedFinalAngularVelocityIsTheSeriesBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const Mat3d inverse = kInertia.inverse();
  const double h = 0.01;
  const bodies::RigidFreeMotion turning =
      bodies::PredictRotation(kInertia, inverse, Vec3(2.0, -1.0, 3.0), Vec3(0.2, -0.1, 0.3), h);
  bodies::RigidFreeMotion resting, signedZeros, withNaN, withInf;
  signedZeros.momentum = Vec3(-0.0, 1e-9, -2.0);
  withNaN.momentum = Vec3(1.0, nan, -0.0);
  withInf = turning, withInf.momentum[2] = inf;
  const bodies::RigidFreeMotion* frees[] = {&turning, &resting, &signedZeros, &withNaN, &withInf};
  const Vec3 zeros[] = {Vec3(0.0, 0.0, 0.0), Vec3(-0.0, 0.0, -0.0), Vec3(-0.0, -0.0, -0.0)};
  const Vec3 residuals[] = {Vec3::Zero(), Vec3(-0.0, 0.3, -0.0)};
  auto same = [](const Vec3& a, const Vec3& b) { return std::memcmp(a.data(), b.data(), sizeof(double) * 3) == 0; };
  for (const bodies::RigidFreeMotion* free : frees) {
    for (const Vec3& dtheta : zeros) {
      for (const Vec3& residual : residuals) {
        SCOPED_TRACE(::testing::Message() << "momentum " << free->momentum.transpose() << ", dθ "
                                          << dtheta.transpose() << ", residual " << residual.transpose());
        const Vec3 orbital(0.01, -0.0, 0.03);
        const Vec3 unturned = bodies::FinalAngularVelocity(kInertia, inverse, *free, dtheta, orbital, h, residual);
        const Vec3 series = bodies::FinalAngularVelocity(kInertia, inverse, *free, dtheta, bodies::RightJacobian(dtheta),
                                                         orbital, h, residual);
        EXPECT_TRUE(same(unturned, series)) << unturned.transpose() << "\nseries " << series.transpose();
      }
    }
  }
}

}  // namespace

}  // namespace test_rigid_derivatives
