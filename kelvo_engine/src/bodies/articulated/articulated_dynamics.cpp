#include "bodies/articulated/articulated_dynamics.h"

#include <algorithm>
#include <type_traits>

namespace kelvo::bodies {

namespace {

using VecX = Eigen::VectorXd;

// The world direction of DoF c of joint j (a translation's or a rotation axis).
Vec3 Direction(const ArticulatedJoint& j, const JointPlace& place, const JointState& s, int c) {
  switch (j.type) {
    case ArticulatedJointType::FREE:
      return c < 3 ? Vec3(place.RA.col(c)) : Vec3(place.RA * s.R.col(c - 3));
    case ArticulatedJointType::SPHERICAL:
      return place.RA * s.R.col(c);
    default:
      return place.RA * j.axis;
  }
}

// K about the centre of mass at `d` from the reference, moved to the reference: Xᵀ K X with
// X = [[1, -[d]], [0, 1]] (the centre's velocity is v + ω × d).
//
// A link's own K, [m 1, 0; 0, I] (every caller's form: a mass, or a mass over h², on the centre and an
// inertia about it, no coupling block), is moved as [m 1, m D; m Dᵀ, Dᵀ (m D) + I]: the products with its
// zero blocks only add zeros (each entry of m D is the one non-zero term of (m 1) D), so every entry is
// the general form's but for the sign of an entry that is zero. Written whole into `out` (a list's entry:
// no block returned and copied).
void MoveCentralInertia(double m, const Mat3d& I, const Vec3& d, Mat6& out) {
  const Mat3d D = -Skew(d);
  const Mat3d mD = m * D;
  out.topLeftCorner<3, 3>().setZero();
  out.topLeftCorner<3, 3>().diagonal().setConstant(m);
  out.topRightCorner<3, 3>() = mD;
  out.bottomLeftCorner<3, 3>() = mD.transpose();
  out.bottomRightCorner<3, 3>() = D.transpose() * mD + I;
}

// Whether K is of the form [m 1, 0; 0, I] (a zero of either sign counts as zero).
bool IsCentralInertia(const Mat6& K) {
  const double m = K(0, 0);
  return K(1, 1) == m && K(2, 2) == m && K(0, 1) == 0.0 && K(0, 2) == 0.0 && K(1, 0) == 0.0 && K(1, 2) == 0.0 &&
         K(2, 0) == 0.0 && K(2, 1) == 0.0 && (K.topRightCorner<3, 3>().array() == 0.0).all() &&
         (K.bottomLeftCorner<3, 3>().array() == 0.0).all();
}

void MoveInertia(const Mat6& K, const Vec3& d, Mat6& out) {
  if (IsCentralInertia(K)) {
    MoveCentralInertia(K(0, 0), K.bottomRightCorner<3, 3>(), d, out);
    return;
  }
  const Mat3d D = -Skew(d);
  const Mat3d A = K.topLeftCorner<3, 3>(), B = K.topRightCorner<3, 3>(), C = K.bottomRightCorner<3, 3>();
  const Mat3d AD = A * D;
  out.topLeftCorner<3, 3>() = A;
  out.topRightCorner<3, 3>() = AD + B;
  out.bottomLeftCorner<3, 3>() = out.topRightCorner<3, 3>().transpose();
  const Mat3d DtB = D.transpose() * B;
  out.bottomRightCorner<3, 3>() = D.transpose() * AD + DtB + DtB.transpose() + C;
}

// Calls f with the joint size n (1, 3 or 6) as a compile-time constant: the products of a joint's
// columns then have fixed sizes (at dynamic sizes Eigen's small products cost several times their
// arithmetic).
template <class Fn>
void WithJointSize(int n, Fn&& f) {
  switch (n) {
    case 1:
      f(std::integral_constant<int, 1>{});
      break;
    case 3:
      f(std::integral_constant<int, 3>{});
      break;
    default:
      f(std::integral_constant<int, 6>{});
      break;
  }
}

// The blocks of H on the columns of joint k (NK DoFs, twists Sk) from its subtree's composite
// inertia: Skᵀ C Sk on the diagonal, Saᵀ C Sk and its transpose against each ancestor joint a.
template <int NK>
void AddSubtreeInertia(const ArticulatedModel& model, const ArticulatedJoint& jk, const JointTwists& S,
                       const Mat6& composite, Eigen::MatrixXd& H) {
  const auto Sk = S.middleCols<NK>(jk.offset);
  // The subtree's momentum per unit velocity of each DoF of joint k, seen by k and its ancestors.
  const Eigen::Matrix<double, 6, NK> F = composite * Sk;
  const Eigen::Matrix<double, NK, NK> diagonal = Sk.transpose() * F;
  H.block<NK, NK>(jk.offset, jk.offset) += 0.5 * (diagonal + diagonal.transpose());
  for (int a = jk.parent; a >= 0; a = model.Joint(a).parent) {
    const ArticulatedJoint& ja = model.Joint(a);
    if (ja.Size() == 0) continue;
    WithJointSize(ja.Size(), [&](auto na) {
      constexpr int NA = decltype(na)::value;
      const Eigen::Matrix<double, NA, NK> block = S.middleCols<NA>(ja.offset).transpose() * F;
      H.block<NA, NK>(ja.offset, jk.offset) += block;
      H.block<NK, NA>(jk.offset, ja.offset) += block.transpose();
    });
  }
}

}  // namespace

void ComputeJointTwists(const ArticulatedModel& model, const Mat3d& rootR, const Vec3& rootP,
                        const std::vector<JointState>& states, const std::vector<LinkFrame>& frames, const Vec3& ref,
                        const double* delta, JointTwists& S, const std::vector<JointPlace>* places,
                        const std::vector<Mat3d>* rightJacobians) {
  S.resize(6, model.NumDofs());  // (every column is some joint's: each is written whole below)
  for (int k = 0; k < model.NumLinks(); ++k) {
    const ArticulatedJoint& j = model.Joint(k);
    if (j.Size() == 0) continue;
    const JointState& s = states[size_t(k)];
    const JointPlace place = places != nullptr ? (*places)[size_t(k)] : model.PlaceOf(k, rootR, rootP, states, frames);
    const Vec3 arm = ref - place.origin;
    for (int c = 0; c < j.Size(); ++c) {
      const Vec3 e = Direction(j, place, s, c);
      // (each half of the column stored as a fixed-size vector)
      auto column = S.col(j.offset + c);
      if (c < j.transSize) {
        column.head<3>() = e;
        column.tail<3>().setZero();
      } else {
        column.head<3>() = e.cross(arm);
        column.tail<3>() = e;
      }
    }
    if (delta != nullptr && j.HasRotation3()) {
      const int r = j.offset + j.transSize;
      const Eigen::Matrix<double, 6, 3> cols = S.middleCols<3>(r);
      S.middleCols<3>(r) = cols * (rightJacobians != nullptr ? (*rightJacobians)[size_t(k)]
                                                             : RightJacobian(Vec3(delta[r], delta[r + 1], delta[r + 2])));
    }
  }
}

void AddLinkTermsToJointSpace(const ArticulatedModel& model, const std::vector<LinkFrame>& frames, const Vec3& ref,
                              const std::vector<Mat6>* K, const std::vector<Vec6>* w, Eigen::MatrixXd* H,
                              Eigen::VectorXd* g, TreeWork& work) {
  const int L = model.NumLinks();
  const bool inertia = K != nullptr && H != nullptr;
  const bool forces = w != nullptr && g != nullptr;
  if (inertia) work.composite.resize(size_t(L));
  if (forces) work.wrench.resize(size_t(L));
  for (int l = 0; l < L; ++l) {
    const Vec3 d = frames[size_t(l)].com - ref;
    if (inertia) MoveInertia((*K)[size_t(l)], d, work.composite[size_t(l)]);
    if (forces) {
      const Vec6& wl = (*w)[size_t(l)];
      work.wrench[size_t(l)] << wl.head<3>(), wl.tail<3>() + d.cross(wl.head<3>());
    }
  }
  // Subtree sums: children come after their parents.
  for (int l = L - 1; l >= 0; --l) {
    const int p = model.Joint(l).parent;
    if (p < 0) continue;
    if (inertia) work.composite[size_t(p)] += work.composite[size_t(l)];
    if (forces) work.wrench[size_t(p)] += work.wrench[size_t(l)];
  }
  const JointTwists& S = work.S;
  for (int k = 0; k < L; ++k) {
    const ArticulatedJoint& jk = model.Joint(k);
    const int nk = jk.Size();
    if (nk == 0) continue;
    WithJointSize(nk, [&](auto n) {
      constexpr int N = decltype(n)::value;
      if (forces) g->segment<N>(jk.offset).noalias() += S.middleCols<N>(jk.offset).transpose() * work.wrench[size_t(k)];
      if (inertia) AddSubtreeInertia<N>(model, jk, S, work.composite[size_t(k)], *H);
    });
  }
}

void LinkVelocityProducts(const ArticulatedModel& model, const Mat3d& rootR, const Vec3& rootP,
                          const std::vector<JointState>& states, const std::vector<LinkFrame>& frames,
                          const double* dq, std::vector<Vec6>& velocity, std::vector<Vec6>& bias) {
  const int L = model.NumLinks();
  velocity.resize(size_t(L));
  bias.resize(size_t(L));
  for (int l = 0; l < L; ++l) {
    const ArticulatedJoint& j = model.Joint(l);
    const JointState& s = states[size_t(l)];
    const JointPlace place = model.PlaceOf(l, rootR, rootP, states, frames);
    // The parent's centre (the root frame's origin for a root link) and its motion.
    Vec3 cp = rootP, vp = Vec3::Zero(), wp = Vec3::Zero(), ap = Vec3::Zero(), alphap = Vec3::Zero();
    if (j.parent >= 0) {
      const size_t p = size_t(j.parent);
      cp = frames[p].com;
      vp = velocity[p].head<3>();
      wp = velocity[p].tail<3>();
      ap = bias[p].head<3>();
      alphap = bias[p].tail<3>();
    }
    Vec3 vt = Vec3::Zero(), wr = Vec3::Zero();  // the joint's own translation and rotation rates
    for (int c = 0; c < j.Size(); ++c) {
      const Vec3 e = Direction(j, place, s, c);
      (c < j.transSize ? vt : wr) += e * dq[j.offset + c];
    }
    // The joint's axes and translation turn with the parent (a 3D rotation's axes with the child,
    // which adds nothing about its own angular velocity); the centre turns with the child.
    const Vec3 r1 = place.origin - cp, r2 = frames[size_t(l)].com - place.origin;
    const Vec3 w = wp + wr;
    const Vec3 alpha = alphap + wp.cross(wr);
    const Vec3 vo = vp + wp.cross(r1) + vt;
    const Vec3 ao = ap + alphap.cross(r1) + wp.cross(wp.cross(r1)) + 2.0 * wp.cross(vt);
    velocity[size_t(l)] << vo + w.cross(r2), w;
    bias[size_t(l)] << ao + alpha.cross(r2) + w.cross(w.cross(r2)), alpha;
  }
}

void ComputeJointSpaceDynamics(const physics::ArticulatedBody& body, const double* q, const double* dq,
                               const Vec3& gravity, JointSpaceDynamics& out, bool withJacobians) {
  const ArticulatedModel& model = body.model;
  const int n = body.NumDofs();
  const size_t links = size_t(body.NumLinks());
  std::vector<JointState> states;
  model.StatesFromPose(q, states);
  std::vector<LinkFrame> frames;
  model.Forward(body.rootR, body.rootP, states, frames);
  if (withJacobians) model.Jacobians(body.rootR, body.rootP, states, frames, out.jacobians);
  const Vec3 ref = links > 0 ? frames[0].com : body.rootP;
  TreeWork work;
  ComputeJointTwists(model, body.rootR, body.rootP, states, frames, ref, nullptr, work.S);

  std::vector<Vec6> velocity, bias;
  LinkVelocityProducts(model, body.rootR, body.rootP, states, frames, dq, velocity, bias);
  std::vector<Mat6> K(links, Mat6::Zero());
  std::vector<Vec6> products(links), weights(links, Vec6::Zero());
  for (size_t l = 0; l < links; ++l) {
    const double m = body.mass[l];
    const Mat3d I = frames[l].R * body.inertia[l] * frames[l].R.transpose();
    K[l].topLeftCorner<3, 3>().diagonal().setConstant(m);
    K[l].bottomRightCorner<3, 3>() = I;
    const Vec3 w = velocity[l].tail<3>();
    products[l] << m * bias[l].head<3>(), I * bias[l].tail<3>() + w.cross(I * w);
    if (body.hasGravity[l] != 0) weights[l].head<3>() = m * gravity;
  }
  Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n, n);
  out.velocityProducts.setZero(n);
  out.gravityForce.setZero(n);
  AddLinkTermsToJointSpace(model, frames, ref, &K, &products, &M, &out.velocityProducts, work);
  AddLinkTermsToJointSpace(model, frames, ref, nullptr, &weights, nullptr, &out.gravityForce, work);
  for (size_t k = 0; k < links; ++k) {
    const ArticulatedJoint& joint = model.Joint(int(k));
    for (int c = 0; c < joint.Size(); ++c) M(joint.offset + c, joint.offset + c) += body.armature[k];
  }
  out.M = M;
}

void JointSpaceInertiaDiagonal(const physics::ArticulatedBody& body, const std::vector<JointState>& states,
                               const std::vector<LinkFrame>& frames, Eigen::VectorXd& diagonal) {
  const ArticulatedModel& model = body.model;
  const int n = body.NumDofs();
  const size_t links = size_t(body.NumLinks());
  diagonal.setZero(n);
  if (links == 0) return;
  // (kept with their storage: every stage asks for it)
  thread_local TreeWork work;
  const Vec3 ref = frames[0].com;
  ComputeJointTwists(model, body.rootR, body.rootP, states, frames, ref, nullptr, work.S);
  // The diagonal alone: each DoF against the composite inertia of its own subtree.
  work.composite.resize(links);
  // (each link's world inertia is made in a 6 x 6 block as the other callers' K are: a small product's
  // sums follow its destination's layout)
  Mat6 K;
  for (size_t l = 0; l < links; ++l) {
    K.bottomRightCorner<3, 3>() = frames[l].R * body.inertia[l] * frames[l].R.transpose();
    MoveCentralInertia(body.mass[l], K.bottomRightCorner<3, 3>(), frames[l].com - ref, work.composite[l]);
  }
  for (int l = int(links) - 1; l >= 0; --l) {
    const int p = model.Joint(l).parent;
    if (p >= 0) work.composite[size_t(p)] += work.composite[size_t(l)];
  }
  for (size_t k = 0; k < links; ++k) {
    const ArticulatedJoint& joint = model.Joint(int(k));
    for (int c = 0; c < joint.Size(); ++c) {
      const Vec6 s = work.S.col(joint.offset + c);
      diagonal[joint.offset + c] = s.dot(work.composite[k] * s);
    }
  }
}

}  // namespace kelvo::bodies
