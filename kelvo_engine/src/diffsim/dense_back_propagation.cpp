// The adjoint of a step of a scene with articulated, rod or shell actors (and dynamic rigid actors next
// to them). Their bodies' coordinates are coupled by every term of a body (inertia through forward
// kinematics, controller, joint terms, link contacts; a rod's or shell's elastic stencils), so the
// Jacobians are taken densely: each coordinate and each start-state number is moved both ways and the
// stage probed. The residual's own differences make K exact to their truncation, where the Hessian
// the solve assembled is not (a shell's bending is a Gauss-Newton one, and Hessians may be projected).
// Per articulated body the start state is its pose (moved in tangent form, pose (+) e), joint
// velocities, link velocities (the inertia term's prediction) and, with a pose controller, its
// target, previous target (the target's motion over the step is its target velocity) and target
// velocity; the outputs are the residual on its deltas, the new pose (tangent form at the new pose),
// the new joint and link velocities. Per
// rigid body the start state and the outputs are those of the rigid adjoint (back_propagation.h):
// 18 start numbers; the new pose in tangent form, its velocities, contact force and weighted pair
// contact forces. Per rod or shell the start state is its state as the integration methods combine it
// (RodShellStates): its configuration moved in tangent form (node positions, a rod's twists, the
// material axes following by parallel transport), its velocities (nodes, a rod's twist rates)
// additively; the outputs are its new configuration in tangent form at the new one and its new
// velocities. The external forces on its DoFs enter the residual as -f on their coordinates.

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "bodies/articulated/articulated_body.h"
#include "bodies/rod_shell/rod_shell_body.h"
#include "diffsim/back_propagation.h"
#include "world/body.h"

namespace kelvo::diffsim {

namespace {

using physics::ArticulatedBody;
using physics::PhysicsWorld;

enum Part { kPose, kVelocity, kLink, kTarget, kPrevious, kTargetVelocity, kNumParts };

struct Slot {
  ArticulatedBody* body = nullptr;
  int n = 0, links = 0, offset = 0;
  int stateColumn = 0;  // first start-state column
  int outRow = 0;       // first row of its new-state outputs (pose, velocities, link velocities)
  std::vector<double> newPose;  // at the prepared solution
  int PartSize(int part) const;
  int NumColumns() const {
    int c = 0;
    for (int p = 0; p < kNumParts; ++p) c += PartSize(p);
    return c;
  }
};

std::vector<double>& Values(ArticulatedBody& b, int part) {
  switch (part) {
    case kPose: return b.pose;
    case kVelocity: return b.velocities;
    case kLink: return b.linkVelocities;
    case kTarget: return b.controller->target;
    case kPrevious: return b.controller->previousTarget;
    default: return b.controller->targetVelocity;
  }
}

// Moves entry k of a part by e: poses on the right in tangent form, the rest additively.
void Move(ArticulatedBody& b, int part, int k, double e) {
  std::vector<double>& v = Values(b, part);
  if (part == kPose || part == kTarget || part == kPrevious) {
    std::vector<double> delta(v.size(), 0.0), out(v.size());
    delta[size_t(k)] = e;
    b.model.Add(v.data(), delta.data(), out.data());
    std::copy(out.begin(), out.end(), v.begin());
  } else {
    v[size_t(k)] += e;
  }
}

int Slot::PartSize(int part) const {
  if (part == kLink) return 6 * links;
  if (part >= kTarget && !body->controller) return 0;
  return Values(*body, part).size() == size_t(n) ? n : 0;
}

}  // namespace

// The rigid outputs of a body in the dense layout: the Output rows from the new position on.
constexpr int kRigidOutputs = kOutputs - 6;
constexpr int kRigidStart = 18;

void PropagateDense(PhysicsWorld& world, BackPropagation& bp, Error& error) {
  if (!error.IsOK()) return;
  const auto start = std::chrono::steady_clock::now();
  const PreparedStep& step = bp.step;
  const double eps = bp.params.epsFiniteDiff;
  PhysicsWorld::StageProbe probe;
  probe.wantCouplings = false;
  // Contact forces are outputs only when a loss reads them.
  probe.wantContactForces =
      !bp.pairSeed.empty() ||
      std::any_of(bp.contactSeed.begin(), bp.contactSeed.end(), [](const Eigen::Vector3d& s) { return !s.isZero(0.0); });
  probe.solution = step.solution;
  if (!world.ProbeImplicitStage(step.dt, probe, error)) return;
  if (probe.offsets.size() != bp.numBodySlots) {
    KELVO_SET_ERROR(error, "The scene's actors changed since reset_back_propagation.");
    return;
  }

  std::vector<Slot> slots(world.GetNumArticulatedSlots());
  int numColumns = 0, numOutputs = 0;
  for (size_t k = 0; k < slots.size(); ++k) {
    Slot& s = slots[k];
    s.body = world.ArticulatedSlot(k);
    if (s.body == nullptr || probe.articulated[k].offset < 0) {
      s.body = nullptr;
      continue;
    }
    s.n = s.body->NumDofs();
    s.links = s.body->NumLinks();
    s.offset = probe.articulated[k].offset;
    s.newPose = probe.articulated[k].pose;
    s.stateColumn = numColumns;
    s.outRow = numOutputs;
    numColumns += s.NumColumns();
    numOutputs += 2 * s.n + 6 * s.links;
  }
  // The rods and shells: their first start-state column and output row (a tangent then the
  // velocities, each both a column block and an output block), new state at the solution and the
  // offsets of their coordinates.
  struct NodeBody {
    size_t slot = 0;
    int tangent = 0, velocity = 0, config = 0;
    int stateColumn = 0, outRow = 0;
    std::vector<double> newState;
    std::vector<int> nodeOffsets, twistOffsets;
    int Size() const { return tangent + velocity; }
  };
  const std::unique_ptr<physics::BodyStates> rodShellStates = world.RodShellKindStates();
  std::vector<NodeBody> nodeBodies;
  for (size_t k = 0; k < probe.rodShell.size(); ++k) {
    if (world.RodShellSlot(k) == nullptr || probe.rodShell[k].state.empty()) continue;
    NodeBody b;
    b.slot = k;
    b.tangent = int(rodShellStates->TangentSize(k));
    b.velocity = int(rodShellStates->VelocitySize(k));
    b.config = int(rodShellStates->ConfigSize(k));
    b.stateColumn = numColumns;
    b.outRow = numOutputs;
    b.newState = probe.rodShell[k].state;
    b.nodeOffsets = probe.rodShell[k].nodeOffsets;
    b.twistOffsets = probe.rodShell[k].twistOffsets;
    numColumns += b.Size();
    numOutputs += b.Size();
    nodeBodies.push_back(std::move(b));
  }
  // The dynamic rigid bodies: their first start-state column and output row, and new rotation.
  struct Rigid {
    size_t body = 0;
    int stateColumn = 0, outRow = 0;
    Quaternion newRotation;
  };
  std::vector<Rigid> rigid;
  for (size_t i = 0; i < probe.offsets.size(); ++i) {
    if (probe.offsets[i] < 0) continue;
    rigid.push_back({i, numColumns, numOutputs, probe.next[i].rotation});
    numColumns += kRigidStart;
    numOutputs += kRigidOutputs;
  }
  const Eigen::Index m = Eigen::Index(step.solution.size());

  // Residual (m) and new-state outputs at a probe of solution u from the world's current start.
  Evaluation rigidOutputs;
  auto evaluate = [&](const std::vector<double>& u, Eigen::VectorXd& residual, Eigen::VectorXd& outputs) {
    probe.solution = u;
    if (!world.ProbeImplicitStage(step.dt, probe, error)) return false;
    residual = Eigen::Map<const Eigen::VectorXd>(probe.gradient.data(), m);
    outputs.setZero(numOutputs);
    for (size_t k = 0; k < slots.size(); ++k) {
      const Slot& s = slots[k];
      if (s.body == nullptr) continue;
      const auto& a = probe.articulated[k];
      s.body->model.Difference(s.newPose.data(), a.pose.data(), outputs.data() + s.outRow);
      std::copy(a.velocities.begin(), a.velocities.end(), outputs.data() + s.outRow + s.n);
      std::copy(a.linkVelocities.begin(), a.linkVelocities.end(), outputs.data() + s.outRow + 2 * s.n);
    }
    for (const NodeBody& b : nodeBodies) {
      const std::vector<double>& next = probe.rodShell[b.slot].state;
      rodShellStates->Difference(b.slot, b.newState.data(), next.data(), outputs.data() + b.outRow);
      std::copy(next.begin() + b.config, next.end(), outputs.data() + b.outRow + b.tangent);
    }
    ReadRigidOutputs(probe, bp.pairSeed, rigidOutputs);
    for (const Rigid& r : rigid) {
      Output& y = rigidOutputs.y[r.body];
      y.segment<3>(9) = RelativeRotation(r.newRotation, rigidOutputs.rotation[r.body]);
      outputs.segment<kRigidOutputs>(r.outRow) = y.tail<kRigidOutputs>();
    }
    return true;
  };

  Eigen::MatrixXd k(m, m), yu(numOutputs, m), gs(m, numColumns), ys(numOutputs, numColumns);
  Eigen::VectorXd rPlus, rMinus, yPlus, yMinus;
  std::vector<double> u = step.solution;
  for (Eigen::Index c = 0; c < m; ++c) {
    u[size_t(c)] = step.solution[size_t(c)] + eps;
    const bool plus = evaluate(u, rPlus, yPlus);
    u[size_t(c)] = step.solution[size_t(c)] - eps;
    const bool minus = plus && evaluate(u, rMinus, yMinus);
    u[size_t(c)] = step.solution[size_t(c)];
    if (!minus) return;
    k.col(c) = (rPlus - rMinus) / (2.0 * eps);
    yu.col(c) = (yPlus - yMinus) / (2.0 * eps);
  }
  // Start-state columns: the body moved, the solution kept; the body is put back exactly.
  // Links' velocity chains of the setters, at the start state: d(link velocities)/d(pose, velocities).
  std::vector<Eigen::MatrixXd> linkByPose(slots.size()), linkByVelocity(slots.size());
  for (const Slot& s : slots) {
    if (s.body == nullptr) continue;
    const size_t index = size_t(&s - slots.data());
    linkByPose[index].resize(6 * s.links, s.n);
    linkByVelocity[index].resize(6 * s.links, s.n);
    int column = s.stateColumn;
    for (int part = 0; part < kNumParts; ++part) {
      for (int c = 0; c < s.PartSize(part); ++c, ++column) {
        // Only the moved values and the link velocities change; they are copied back in place.
        std::vector<double>& values = Values(*s.body, part);
        const std::vector<double> savedValues = values, savedLinks = s.body->linkVelocities;
        const auto restore = [&]() {
          std::copy(savedValues.begin(), savedValues.end(), values.begin());
          std::copy(savedLinks.begin(), savedLinks.end(), s.body->linkVelocities.begin());
        };
        const double scale = part == kPose || part == kTarget || part == kPrevious
                                 ? 1.0
                                 : std::max(1.0, std::fabs(values[size_t(c)]));
        const double e = eps * scale;
        std::vector<double> linkPlus, linkMinus;
        Move(*s.body, part, c, e);
        bool ok = evaluate(step.solution, rPlus, yPlus);
        if (part == kPose || part == kVelocity) {
          s.body->UpdateLinkVelocities();
          linkPlus = s.body->linkVelocities;
        }
        restore();
        Move(*s.body, part, c, -e);
        ok = ok && evaluate(step.solution, rMinus, yMinus);
        if (part == kPose || part == kVelocity) {
          s.body->UpdateLinkVelocities();
          linkMinus = s.body->linkVelocities;
        }
        restore();
        if (!ok) return;
        gs.col(column) = (rPlus - rMinus) / (2.0 * e);
        ys.col(column) = (yPlus - yMinus) / (2.0 * e);
        if (!linkPlus.empty()) {
          const Eigen::VectorXd d = (Eigen::Map<const Eigen::VectorXd>(linkPlus.data(), 6 * s.links) -
                                     Eigen::Map<const Eigen::VectorXd>(linkMinus.data(), 6 * s.links)) /
                                    (2.0 * e);
          (part == kPose ? linkByPose : linkByVelocity)[index].col(c) = d;
        }
      }
    }
  }

  // The rigid bodies' start columns: each body moved alone, its start put back exactly.
  for (const Rigid& r : rigid) {
    PhysicsWorld::Body& body = *world.DynamicBody(physics::BodyId(r.body));
    const BodyStart& s = step.start[r.body];
    for (int c = 0; c < kRigidStart; ++c) {
      const double e = eps * StartScale(s, c);
      WriteStart(body, Perturbed(s, c, e));
      bool ok = evaluate(step.solution, rPlus, yPlus);
      WriteStart(body, Perturbed(s, c, -e));
      ok = ok && evaluate(step.solution, rMinus, yMinus);
      WriteStart(body, s);
      if (!ok) return;
      gs.col(r.stateColumn + c) = (rPlus - rMinus) / (2.0 * e);
      ys.col(r.stateColumn + c) = (yPlus - yMinus) / (2.0 * e);
    }
  }

  // The rods' and shells' start columns: each body's state moved alone and written back exactly.
  for (const NodeBody& b : nodeBodies) {
    std::vector<double> saved(size_t(b.config + b.velocity)), moved = saved, tangent(size_t(b.tangent), 0.0);
    rodShellStates->Read(b.slot, saved.data());
    for (int c = 0; c < b.Size(); ++c) {
      const double e =
          c < b.tangent ? eps : eps * std::max(1.0, std::fabs(saved[size_t(b.config + c - b.tangent)]));
      bool ok = true;
      for (int sign : {1, -1}) {
        moved = saved;
        if (c < b.tangent) {
          tangent[size_t(c)] = sign * e;
          rodShellStates->Retract(b.slot, saved.data(), tangent.data(), moved.data());
          tangent[size_t(c)] = 0.0;
        } else {
          moved[size_t(b.config + c - b.tangent)] += sign * e;
        }
        rodShellStates->Write(b.slot, moved.data());
        ok = ok && evaluate(step.solution, sign > 0 ? rPlus : rMinus, sign > 0 ? yPlus : yMinus);
      }
      rodShellStates->Write(b.slot, saved.data());
      if (!ok) return;
      gs.col(b.stateColumn + c) = (rPlus - rMinus) / (2.0 * e);
      ys.col(b.stateColumn + c) = (yPlus - yMinus) / (2.0 * e);
    }
  }

  // ρ: the adjoint of the new state (with the contact-force seeds; the pair forces come weighted);
  // Kᵀμ = (∂y/∂u)ᵀρ; dL/ds = (∂y/∂s)ᵀρ − (∂g/∂s)ᵀμ.
  Eigen::VectorXd rho(numOutputs);
  for (const Slot& s : slots) {
    if (s.body == nullptr) continue;
    const auto& a = bp.articulated[size_t(&s - slots.data())].state;
    rho.segment(s.outRow, Eigen::Index(a.size())) = Eigen::Map<const Eigen::VectorXd>(a.data(), Eigen::Index(a.size()));
  }
  for (const NodeBody& b : nodeBodies) {
    const std::vector<double>& a = bp.rodShell[b.slot].state;
    rho.segment(b.outRow, b.Size()) = Eigen::Map<const Eigen::VectorXd>(a.data(), b.Size());
  }
  for (const Rigid& r : rigid) {
    rho.segment<12>(r.outRow) = bp.adjoint[r.body];
    rho.segment<3>(r.outRow + 12) = bp.contactSeed[r.body];
    rho[r.outRow + 15] = 1.0;
  }
  const auto solveStart = std::chrono::steady_clock::now();
  const Eigen::VectorXd b = yu.transpose() * rho;
  Eigen::FullPivLU<Eigen::MatrixXd> lu(k.transpose());
  Eigen::VectorXd mu = Eigen::VectorXd::Zero(m);
  if (!b.isZero(0.0)) {
    if (!lu.isInvertible()) {
      KELVO_SET_ERROR(error, "The step's Jacobian is singular; the back-propagation state is unchanged.");
      return;
    }
    mu = lu.solve(b);
  }
  const double residual = (k.transpose() * mu - b).norm();
  const double solveSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - solveStart).count();
  if (!mu.allFinite()) {
    KELVO_SET_ERROR(error, "The adjoint solve gave non-finite values; the back-propagation state is unchanged.");
    return;
  }
  const Eigen::VectorXd grad = ys.transpose() * rho - gs.transpose() * mu;

  for (const Slot& s : slots) {
    if (s.body == nullptr) continue;
    const size_t index = size_t(&s - slots.data());
    ArticulatedAdjoint& a = bp.articulated[index];
    const auto part = [&](int which) {
      int column = s.stateColumn;
      for (int p = 0; p < which; ++p) column += s.PartSize(p);
      const Eigen::VectorXd v = grad.segment(column, s.PartSize(which));
      return std::vector<double>(v.data(), v.data() + v.size());
    };
    const std::vector<double> pose = part(kPose), velocities = part(kVelocity), link = part(kLink);
    const Eigen::Map<const Eigen::VectorXd> gLink(link.data(), Eigen::Index(link.size()));
    Eigen::VectorXd setPose = Eigen::Map<const Eigen::VectorXd>(pose.data(), s.n) +
                              linkByPose[index].transpose() * gLink;
    const Eigen::VectorXd setVelocities = Eigen::Map<const Eigen::VectorXd>(velocities.data(), s.n) +
                                          linkByVelocity[index].transpose() * gLink;
    a.state = pose;
    a.state.insert(a.state.end(), velocities.begin(), velocities.end());
    a.state.insert(a.state.end(), link.begin(), link.end());
    a.target.assign(size_t(s.n), 0.0);
    a.targetVelocity.assign(size_t(s.n), 0.0);
    std::vector<double> previous(size_t(s.n), 0.0);
    if (s.body->controller) {
      // The step after this one took this step's target as its previous target.
      a.target = part(kTarget);
      for (size_t d = 0; d < a.previousTarget.size() && d < a.target.size(); ++d) a.target[d] += a.previousTarget[d];
      previous = part(kPrevious);
      a.targetVelocity = part(kTargetVelocity);
      // Setting the pose sets the previous target too (a target set after it takes over the target).
      setPose += Eigen::Map<const Eigen::VectorXd>(previous.data(), s.n);
    }
    a.previousTarget = previous;
    // The residual holds -f on each joint delta, so dL/df = mu there.
    a.force.assign(mu.data() + s.offset, mu.data() + s.offset + s.n);
    a.setPose.assign(setPose.data(), setPose.data() + s.n);
    a.setVelocities.assign(setVelocities.data(), setVelocities.data() + s.n);
  }
  for (const NodeBody& b : nodeBodies) {
    NodeBodyAdjoint& a = bp.rodShell[b.slot];
    const Eigen::VectorXd state = grad.segment(b.stateColumn, b.Size());
    a.state.assign(state.data(), state.data() + state.size());
    // The residual holds -f on each coordinate a DoF's force acts on, so dL/df = mu there; a held
    // coordinate, and a rod's padding DoF, take none.
    const physics::RodShellBody& body = *world.RodShellSlot(b.slot);
    const int stride = body.DofsPerNode();
    a.force.assign(size_t(body.NumNodes() * stride), 0.0);
    for (int32_t n = 0; n < body.NumNodes(); ++n) {
      const int o = b.nodeOffsets[size_t(n)];
      for (int c = 0; c < 3 && o >= 0; ++c) a.force[size_t(stride * n + c)] = mu[o + c];
      const int32_t element = body.IsRod() ? body.nodeElement[size_t(n)] : -1;
      const int t = element >= 0 ? b.twistOffsets[size_t(element)] : -1;
      if (t >= 0) a.force[size_t(stride * n + 3)] = mu[t];
    }
  }
  for (const Rigid& r : rigid) {
    bp.adjoint[r.body] = grad.segment<12>(r.stateColumn);
    bp.forceAdjoint[r.body] = grad.segment<6>(r.stateColumn + 12);
    bp.contactSeed[r.body].setZero();
  }
  bp.pairSeed.clear();
  bp.prepared = false;
  bp.propagated = true;
  bp.stats.maxOuterIters = 1;
  bp.stats.residualNorm = residual;
  bp.stats.finiteDiffValid = true;
  bp.stats.solveDurationSec = solveSeconds;
  bp.stats.totalDurationSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kelvo::diffsim
