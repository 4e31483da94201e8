// Exact first derivatives of a backward-Euler stage of rigid bodies at its solution: of the
// stationarity residual and of the new state, by the coordinates and by the state the stage starts
// from. They are what back-propagation needs (the implicit function theorem at the converged step).
//
// Per dynamic body the coordinates are u = (dx, dθ) and the start state s is 18 numbers in tangent
// form: centre of mass (world), body-axis rotation increment (R0 exp(ε)), linear and angular velocity
// (world), external force and torque (world). The new state is 12 numbers: centre of mass, rotation
// increment at the new rotation, linear and angular velocity.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "energies/rigid_free_motion.h"
#include "energies/pose_derivatives.h"

namespace kelvo::physics {

// Blocks by a pair of indices, in their order, whose Clear keeps the nodes (and the blocks' storage) for the
// blocks At adds after it: the stages of a backward pass, one after the other, have about the same blocks
// (several MB over a thousand bodies in contact, which the allocator would otherwise hand back to the system and
// fault in again), and fill them without allocating.
template <typename Block>
class KeptBlocks : public std::map<std::pair<uint32_t, uint32_t>, Block> {
 public:
  using Map = std::map<std::pair<uint32_t, uint32_t>, Block>;
  // Empties the blocks, keeping their nodes.
  void Clear() {
    while (!this->empty()) _spare.push_back(this->extract(this->begin()));
  }
  // The block (i, j), zeros of `size` (Block::Zero's arguments) when new.
  template <typename... Size>
  Block& At(uint32_t i, uint32_t j, Size... size) {
    const std::pair<uint32_t, uint32_t> key{i, j};
    const auto at = this->lower_bound(key);
    if (at != this->end() && at->first == key) return at->second;
    if (_spare.empty()) return this->emplace_hint(at, key, Block::Zero(size...))->second;
    typename Map::node_type node = std::move(_spare.back());
    _spare.pop_back();
    node.key() = key;
    node.mapped().setZero(size...);
    return this->insert(at, std::move(node))->second;
  }

 private:
  std::vector<typename Map::node_type> _spare;
};

struct StageDerivatives {
  // (i, j): rows residual (6) and new state (12) of body i; columns coordinates (6) and start state
  // (18) of body j.
  using Block = Eigen::Matrix<double, 18, 24>;
  using Blocks = KeptBlocks<Block>;
  // (emptied by Blocks::Clear, kept for the next stage: a backward pass takes one stage's derivatives after another's)
  Blocks blocks;
  // Calls sink(body, other, column, d) for the contact forces between bodies: d is the derivative of
  // the force `other` exerts on `body` (world) by the coordinates and start state of `column`.
  template <typename Sink>
  void ForEachContactForce(Sink&& sink) const;

  // The terms' pose derivatives (every term but the inertia) the blocks are made from: their contact
  // forces are read as above. Per body slot whether it is dynamic, Jr(dθ) and exp(dθ)ᵀ, which carry
  // them to the coordinates and the start state.
  energies::PoseDerivatives terms;
  std::vector<char> dynamic;
  std::vector<solver::Mat3d> jr, q;
};

// Derivatives by a body's current pose and by its start pose (its 12 columns), as derivatives by its
// coordinates and start state (24 columns).
template <int Rows>
Eigen::Matrix<double, Rows, 24> ToStageColumns(const Eigen::Matrix<double, Rows, 12>& byPoses, const solver::Mat3d& jr,
                                               const solver::Mat3d& q) {
  Eigen::Matrix<double, Rows, 24> m = Eigen::Matrix<double, Rows, 24>::Zero();
  m.template middleCols<3>(0) = byPoses.template middleCols<3>(0);
  m.template middleCols<3>(3) = byPoses.template middleCols<3>(3) * jr;
  m.template middleCols<3>(6) = byPoses.template middleCols<3>(0) + byPoses.template middleCols<3>(6);
  m.template middleCols<3>(9) = byPoses.template middleCols<3>(3) * q + byPoses.template middleCols<3>(9);
  return m;
}

template <typename Sink>
void StageDerivatives::ForEachContactForce(Sink&& sink) const {
  auto isDynamic = [&](int pose) { return pose >= 0 && size_t(pose) < dynamic.size() && dynamic[size_t(pose)]; };
  for (const energies::PoseDerivatives::ContactForce& p : terms.contactForces) {
    const int ends[2] = {p.body, p.other};
    for (int e = 0; e < 2; ++e) {
      const int column = ends[e];
      if (!isDynamic(column)) continue;
      const Eigen::Matrix<double, 3, 24> d = ToStageColumns<3>(p.by[e], jr[size_t(column)], q[size_t(column)]);
      for (int r = 0; r < 2; ++r) {
        const int row = ends[r];
        if (isDynamic(row)) {
          sink(uint32_t(row), uint32_t(ends[1 - r]), uint32_t(column), r == 0 ? d : Eigen::Matrix<double, 3, 24>(-d));
        }
      }
    }
  }
}

// What the stage knows of a dynamic body besides its pose.
struct RigidStageBody {
  double mass = 0.0;
  solver::Mat3d inertia, inverseInertia;  // body axes
  solver::Vec3 angularVelocity, torque;   // world, at the start
  bodies::RigidFreeMotion free;
  solver::Vec3 pairForce, pairCouple;     // from movable bodies at the solution (see the step)
};

// The derivatives of a stage of length h at coordinates u, from the poses there (bodies first, by
// slot), the terms' pose derivatives in `out.terms` and, per body slot, its record (null when not
// dynamic).
void RigidStageDerivatives(const solver::Vector& u, const std::vector<bodies::RigidPose>& poses,
                           const std::vector<const RigidStageBody*>& bodies, double h, StageDerivatives& out);

}  // namespace kelvo::physics
