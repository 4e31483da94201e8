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

#include "energies/rigid_coordinates.h"

namespace kelvo::energies {

using bodies::Mat36;
using bodies::RigidPose;
using solver::Mat3d;
using solver::Vec3;
using solver::Vec6;

struct PoseDerivatives {
  using Mat6x12 = Eigen::Matrix<double, 6, 12>;
  using Mat3x12 = Eigen::Matrix<double, 3, 12>;

  PoseDerivatives() = default;
  explicit PoseDerivatives(size_t numPoses) : wrench(numPoses, Vec6::Zero()), diagonal(numPoses) {}
  // Empties the derivatives for `numPoses` poses, as a new one, keeping the storage (a backward pass
  // takes one stage's after another's, of about the same size).
  void Reset(size_t numPoses);

  std::vector<Vec6> wrench;  // W_i summed over the terms
  // [∂W_i/∂P_j, ∂W_i/∂P0_j] of movable poses: i = j (one per pose, zero until a term adds to it) and
  // the pairs i ≠ j.
  std::vector<Mat6x12> diagonal;
  std::vector<char> touched;
  std::map<std::pair<int, int>, Mat6x12> offDiagonal;
  // A force a term exerts between two poses: on `body` from `other` (its reaction on `other`), with
  // the couples on each that the step adds to their spin (the reaction moved onto the point where the
  // action is; the answer to a couple a turning friction normal puts on one of them). Its derivatives
  // have rows force, couple on body, couple on other and columns [P_e, P0_e] of each end e (body,
  // other) that is movable.
  using Mat9x12 = Eigen::Matrix<double, 9, 12>;
  // A contact force, an output: by the ends that are movable.
  struct ContactForce {
    int body = 0, other = 0;
    Mat3x12 by[2];
  };
  std::vector<ContactForce> contactForces;
  // A force between two movable poses, for the moments the step adds to their spin.
  struct PairForce {
    int body = 0, other = 0;
    Vec3 force = Vec3::Zero();
    Vec3 couple[2] = {Vec3::Zero(), Vec3::Zero()};
    Mat9x12 by[2];
  };
  std::vector<PairForce> pairForces;
  // (reads `by` of the movable ends only, and their couples' rows only when both ends are movable)
  void AddPairForce(const std::vector<RigidPose>& poses, int body, int other, bool contact, const Vec3& force,
                    const Vec3 (&couple)[2], const Mat9x12 (&by)[2]);

  // Adds a term between poses a and b: its pose gradients and, for movable ends, their derivatives
  // d[row end][column end] (ends a, b).
  void AddTerm(const std::vector<RigidPose>& poses, int a, int b, const Vec6& wa, const Vec6& wb,
               const Mat6x12 (&d)[2][2]);
  // [∂W_i/∂P_j, ∂W_i/∂P0_j], or null when no term couples them.
  const Mat6x12* Block(int i, int j) const;
};

// A force g = ∂E/∂d of an energy of the separation d = p_a(ra) − p_b(rb) of two body points.
struct PointPairForce {
  Vec3 ra, rb;  // body axes, from the centres of mass
  Vec3 g;
  Mat3d H;      // ∂g/∂d
  // By the current poses (P_a, P_b) and the start poses (P0_a, P0_b), with d held: g (through what the
  // term lags at them); by the start poses, the points.
  PoseDerivatives::Mat3x12 gByPose = PoseDerivatives::Mat3x12::Zero();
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
