#pragma once

// Shared builders for the physics core tests.

#include <gtest/gtest.h>

#include <vector>

#include "bodies/articulated/articulated_body.h"
#include "world/body_store.h"
#include "world/world.h"

namespace physics_test {

using kelvo::Real3;
using namespace kelvo::physics;

// Axis-aligned box [lo, hi] as flat vertex coordinates, vertex i at corner bits (x, y, z) of i.
inline std::vector<double> BoxVertices(const Real3& lo, const Real3& hi) {
  std::vector<double> v;
  for (int i = 0; i < 8; ++i) {
    v.push_back((i & 1) ? hi[0] : lo[0]);
    v.push_back((i & 2) ? hi[1] : lo[1]);
    v.push_back((i & 4) ? hi[2] : lo[2]);
  }
  return v;
}

// The twelve outward-facing triangles of that box.
inline std::vector<int32_t> BoxTriangles(const std::vector<double>& v) {
  std::vector<int32_t> t;
  auto p = [&v](int i) { return Real3{{v[3 * i], v[3 * i + 1], v[3 * i + 2]}}; };
  Real3 center{{0.0, 0.0, 0.0}};
  for (int i = 0; i < 8; ++i) center = center + p(i) * 0.125;
  for (int axis = 0; axis < 3; ++axis) {
    const int u = 1 << ((axis + 1) % 3), w = 1 << ((axis + 2) % 3);
    for (int side = 0; side < 2; ++side) {
      const int base = side ? (1 << axis) : 0;
      int quad[4] = {base, base | u, base | u | w, base | w};
      for (int tri = 0; tri < 2; ++tri) {
        int a = quad[0], b = quad[1 + tri], c = quad[2 + tri];
        const Real3 n = kelvo::Cross(p(b) - p(a), p(c) - p(a));
        if (kelvo::Dot(n, p(a) - center) < 0.0) std::swap(b, c);
        t.insert(t.end(), {a, b, c});
      }
    }
  }
  return t;
}

// Six tetrahedra around the main diagonal 0-7 (mixed orientations on purpose).
inline std::vector<int32_t> BoxTetrahedra() {
  return {0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7};
}

inline std::shared_ptr<const Shape> MustShape(std::shared_ptr<const Shape> s, const kelvo::Error& error) {
  EXPECT_TRUE(error.IsOK()) << (error.message ? error.message : "");
  EXPECT_NE(s, nullptr);
  return s;
}

// The box [lo, hi] as a closed triangle mesh, or as six tetrahedra.
inline std::shared_ptr<const Shape> BoxMesh(const Real3& lo, const Real3& hi, bool tets) {
  const std::vector<double> v = BoxVertices(lo, hi);
  kelvo::Error e;
  if (tets) {
    const std::vector<int32_t> t = BoxTetrahedra();
    return MustShape(Shape::CreateTetMesh({v.data(), v.size()}, {t.data(), t.size()}, nullptr, e), e);
  }
  const std::vector<int32_t> t = BoxTriangles(v);
  return MustShape(Shape::CreateTriangleMesh({v.data(), v.size()}, {t.data(), t.size()}, nullptr, e), e);
}

inline std::shared_ptr<const Shape> Sphere(double r) {
  kelvo::Error e;
  return MustShape(Shape::CreateSphere(r, e), e);
}
inline std::shared_ptr<const Shape> Box(double hx, double hy, double hz) {
  kelvo::Error e;
  return MustShape(Shape::CreateBox(Real3{{hx, hy, hz}}, e), e);
}
inline std::shared_ptr<const Shape> Ground() {
  kelvo::Error e;
  return MustShape(Shape::CreatePlane(Real3{{0.0, 1.0, 0.0}}, 0.0, e), e);
}

inline kelvo::TransformRT At(double x, double y, double z, kelvo::Quaternion q = kelvo::Quaternion{}) {
  return kelvo::TransformRT{q, Real3{{x, y, z}}};
}

// A chain of three 1 kg links, 0.4 m apart, on a spherical (or `root`), a revolute and a prismatic joint
// (5 DoFs with a spherical root), their centres of mass off the joint axes and the axes skew: a body whose
// link Jacobians mix every kind.
inline ArticulatedBodyDesc ThreeJointKindsChain(kelvo::ArticulatedJointType root = kelvo::ArticulatedJointType::SPHERICAL) {
  ArticulatedBodyDesc d;
  const kelvo::ArticulatedJointType types[] = {root, kelvo::ArticulatedJointType::REVOLUTE,
                                        kelvo::ArticulatedJointType::PRISMATIC};
  for (int i = 0; i < 3; ++i) {
    ArticulatedLinkDesc l;
    l.mass = 1.0;
    l.comLocal = Real3{{0.2, 0.05, 0.0}};
    l.inertia = kelvo::Real6{{1e-3, 0.0, 0.0, 2e-3, 0.0, 3e-3}};
    d.links.push_back(l);
    ArticulatedJointDesc j;
    j.type = types[i];
    j.parent = i - 1;
    j.parentLinkFromJoint = At(i == 0 ? 0.0 : 0.4, 0.0, 0.0);
    j.axis = Real3{{0.3, 0.2, 1.0}};
    d.joints.push_back(j);
  }
  return d;
}

inline BodyId MustBody(PhysicsWorld& world, const RigidBodyDesc& desc) {
  kelvo::Error e;
  const BodyId id = world.CreateBody(desc, e);
  EXPECT_TRUE(e.IsOK()) << (e.message ? e.message : "");
  return id;
}

inline BodyId AddGround(PhysicsWorld& world) {
  RigidBodyDesc d;
  d.shape = Ground();
  d.isStatic = true;
  return MustBody(world, d);
}

inline BodyId AddDynamic(PhysicsWorld& world, std::shared_ptr<const Shape> shape, const kelvo::TransformRT& pose) {
  RigidBodyDesc d;
  d.shape = std::move(shape);
  d.worldFromLocal = pose;
  return MustBody(world, d);
}

inline void StepN(PhysicsWorld& world, int n, double dt) {
  for (int i = 0; i < n; ++i) {
    kelvo::Error e;
    world.Step(dt, e);
    ASSERT_TRUE(e.IsOK()) << e.message;
  }
}

// The world's captured state; a failed capture fails the test (and gives no bytes).
inline kelvo::DynamicArray<uint8_t> CaptureOrFail(const PhysicsWorld& world) {
  kelvo::DynamicArray<uint8_t> bytes;
  kelvo::Error error;
  world.CaptureState(bytes, error);
  EXPECT_TRUE(error.IsOK()) << error.message;
  return bytes;
}

// How far above the exact resting height a body may settle: contact starts at the penalty
// threshold, and the penalty force balances the weight within it.
inline double RestTolerance() { return kelvo::ContactParams{}.penaltyThresholdDefault; }

inline Real3 Position(const PhysicsWorld& world, BodyId id) {
  kelvo::Error e;
  return world.GetRootTransform(id, e).translation;
}

// The joint of an articulated body's link: its type, parent link and where it sits in the parent.
inline ArticulatedJointDesc Joint(kelvo::ArticulatedJointType type, int parent, const Real3& at,
                                  const Real3& axis = Real3{{0, 0, 1}}) {
  ArticulatedJointDesc j;
  j.type = type;
  j.parent = parent;
  j.parentLinkFromJoint = At(at[0], at[1], at[2]);
  j.axis = axis;
  return j;
}

}  // namespace physics_test
