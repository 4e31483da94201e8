// Exact first derivatives of the terms of the incremental potential at given poses, for
// back-propagation through a converged stage.
//
// A pose is perturbed by (δx, δφ): the centre moves by δx (world) and the rotation turns to R exp(δφ)
// (body axes). A term's pose gradient on pose i, W_i = (force [N], world; torque [N m], body axes), is
// the gradient of its energy by that perturbation; a coordinate gradient is Bᵀ W with B = diag(I, Jr).
// The derivatives are taken by the current poses P_j and by the start poses P0_j (the poses at zero
// coordinates, with the current ones held), through everything a term lags from the stage start.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "actors/rigid_coordinates.h"

namespace kelvo::energies {

using actors::Mat36;
using actors::RigidPose;
using solver::Mat3d;
using solver::Vec3;
using solver::Vec6;

struct PoseDerivatives {
  using Mat6x12 = Eigen::Matrix<double, 6, 12>;
  using Mat3x12 = Eigen::Matrix<double, 3, 12>;
  using Mat3x24 = Eigen::Matrix<double, 3, 24>;
  using Mat6x24 = Eigen::Matrix<double, 6, 24>;
  using Mat12x24 = Eigen::Matrix<double, 12, 24>;

  explicit PoseDerivatives(size_t numPoses) : wrench(numPoses, Vec6::Zero()) {}

  std::vector<Vec6> wrench;                     // W_i summed over the terms
  std::map<std::pair<int, int>, Mat6x12> blocks;  // (i, j): [∂W_i/∂P_j, ∂W_i/∂P0_j], movable poses only
  // A force a term exerts between two poses: on `body` from `other` (and its reaction on `other`),
  // with the couple on `other` that moves the reaction onto the point where the action is.
  struct PairForce {
    int body = 0, other = 0;
    bool contact = false;
    Vec3 force = Vec3::Zero(), couple = Vec3::Zero();
    Mat6x24 derivative;  // rows: force, couple; columns: P_body, P0_body, P_other, P0_other
  };
  std::vector<PairForce> forces;

  // Adds a term between poses a and b: its pose gradients and their derivatives (rows W_a, W_b;
  // columns P_a, P0_a, P_b, P0_b).
  void AddTerm(const std::vector<RigidPose>& poses, int a, int b, const Vec6& wa, const Vec6& wb, const Mat12x24& d);
};

// A force g = ∂E/∂d of an energy of the separation d = p_a(ra) − p_b(rb) of two body points.
struct PointPairForce {
  Vec3 ra, rb;  // body axes, from the centres of mass
  Vec3 g;
  Mat3d H;      // ∂g/∂d
  // By the start poses (P0_a, P0_b), with d held: g (through what the term lags) and the points.
  PoseDerivatives::Mat3x12 gByStart = PoseDerivatives::Mat3x12::Zero();
  PoseDerivatives::Mat3x12 raByStart = PoseDerivatives::Mat3x12::Zero();
  PoseDerivatives::Mat3x12 rbByStart = PoseDerivatives::Mat3x12::Zero();
};
// `contact` marks a contact force; `couple`: the reaction moves onto the action (a couple d × g on b).
void AddPointPairDerivatives(PoseDerivatives& out, const std::vector<RigidPose>& poses, int a, int b,
                             const PointPairForce& f, bool contact, bool couple);

// The penalty of a sample point r of body a against the distance field of body b, an energy of the
// point in b's frame: `offset` = R_bᵀ(p − x_b), `g` and `H` its gradient and Hessian there (b's axes).
void AddFieldPointDerivatives(PoseDerivatives& out, const std::vector<RigidPose>& poses, int a, int b, const Vec3& r,
                              const Vec3& offset, const Vec3& g, const Mat3d& H);

}  // namespace kelvo::energies
