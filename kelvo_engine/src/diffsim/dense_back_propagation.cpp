// The adjoint of a step of a scene with articulated, rod or shell actors (and dynamic rigid actors next
// to them). An articulated body's coordinates are coupled by every term of the body (inertia through
// forward kinematics, controller, joint terms, link contacts); a rod's or shell's only within its
// elastic stencils. The Jacobians are taken by central differences: each coordinate and each
// start-state number is moved both ways and the stage probed, columns of units far enough apart in
// one probe (see below), so that a rod's cost grows with its length, not its square. The residual's
// own differences make K exact to their truncation, where the Hessian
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
#include <Eigen/SparseLU>
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <map>
#include <cmath>

#include "bodies/articulated/articulated_model.h"
#include "diffsim/back_propagation.h"
#include "world/body.h"

namespace kelvo::diffsim {

namespace {

using physics::Articulation;
using physics::PhysicsWorld;

// The parts of an articulated body's start state, as physics::ArticulatedValues orders them.
enum Part { kPose, kVelocity, kLink, kTarget, kPrevious, kTargetVelocity, kNumParts };
static_assert(int(physics::ArticulatedValues::kCount) == kNumParts);

struct Slot {
  Articulation* body = nullptr;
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

// A part of the state (of the controller's parts, only with a controller).
std::vector<double>& Values(Articulation& b, int part) { return *b.Values(physics::ArticulatedValues(part)); }

// Moves entry k of a part by e: poses on the right in tangent form, the rest additively.
void Move(Articulation& b, int part, int k, double e) {
  std::vector<double>& v = Values(b, part);
  if (part == kPose || part == kTarget || part == kPrevious) {
    std::vector<double> delta(v.size(), 0.0), out(v.size());
    delta[size_t(k)] = e;
    b.Model().Add(v.data(), delta.data(), out.data());
    std::copy(out.begin(), out.end(), v.begin());
  } else {
    v[size_t(k)] += e;
  }
}

int Slot::PartSize(int part) const {
  if (part == kLink) return 6 * links;
  if (part >= kTarget && body->Controller() == nullptr) return 0;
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
  // The first probe gives the coupling pattern the columns are grouped by.
  probe.wantCouplings = !bp.columnByColumn;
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
  const std::vector<std::pair<int, int>> firstProbeEntries = std::move(probe.entries);
  const std::vector<std::pair<physics::BodyId, physics::BodyId>> firstProbeCouplings = std::move(probe.couplings);
  probe.wantCouplings = false;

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
      s.body->Model().Difference(s.newPose.data(), a.pose.data(), outputs.data() + s.outRow);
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

  // The units the columns are grouped by: an articulated body, a rigid body, a rod's or shell's node,
  // a rod's element (its twist). A unit holds its coordinates (residual rows), its output rows and its
  // columns (coordinates first, then start-state numbers, numbered in [0, m + numColumns)). Every term
  // reads the units of one stencil, so a column moves only the rows of the units next to its own
  // (sharing a term with it, or itself); columns whose units have no neighbour in common are moved in
  // one probe, one column per unit, and each changed row is credited to the one column next to it.
  struct Unit {
    std::vector<int> rows, outputs, columns;
  };
  std::vector<Unit> units;
  std::vector<int> unitOfRow(static_cast<size_t>(m), -1), unitOfColumn(static_cast<size_t>(m + numColumns), -1);
  const auto addUnit = [&](int firstRow, int numRows, std::initializer_list<std::pair<int, int>> outputs,
                           std::initializer_list<std::pair<int, int>> startColumns) {
    Unit unit;
    const int index = int(units.size());
    for (int r = firstRow; r < firstRow + numRows && firstRow >= 0; ++r) {
      unit.rows.push_back(r);
      unit.columns.push_back(r);
      unitOfRow[size_t(r)] = index;
    }
    for (const auto& [first, count] : outputs) {
      for (int o = first; o < first + count; ++o) unit.outputs.push_back(o);
    }
    for (const auto& [first, count] : startColumns) {
      for (int c = first; c < first + count; ++c) unit.columns.push_back(int(m) + c);
    }
    for (int c : unit.columns) unitOfColumn[size_t(c)] = index;
    units.push_back(std::move(unit));
    return index;
  };
  // Units that share a stencil (beyond the Hessian's entries, which may be zero at the solution).
  std::vector<std::vector<int>> adjacent;
  const auto share = [&](const std::vector<int>& stencil) {
    adjacent.resize(units.size());
    for (int a : stencil) {
      for (int b : stencil) {
        if (a >= 0 && b >= 0 && a != b) adjacent[size_t(a)].push_back(b);
      }
    }
  };
  for (const Slot& s : slots) {
    if (s.body == nullptr) continue;
    addUnit(s.offset, s.n, {{s.outRow, 2 * s.n + 6 * s.links}}, {{s.stateColumn, s.NumColumns()}});
  }
  std::vector<int> rigidUnit(probe.offsets.size(), -1);
  for (const Rigid& r : rigid) {
    rigidUnit[r.body] = addUnit(probe.offsets[r.body], 6, {{r.outRow, kRigidOutputs}}, {{r.stateColumn, kRigidStart}});
  }
  for (const NodeBody& b : nodeBodies) {
    const physics::NodeBody& body = *world.RodShellSlot(b.slot);
    const int numNodes = body.NumNodes(), numPositions = 3 * numNodes, numTwists = b.tangent - numPositions;
    std::vector<int> node(static_cast<size_t>(numNodes)), element(static_cast<size_t>(numTwists));
    for (int n = 0; n < numNodes; ++n) {
      node[size_t(n)] = addUnit(b.nodeOffsets[size_t(n)], 3, {{b.outRow + 3 * n, 3}, {b.outRow + b.tangent + 3 * n, 3}},
                                {{b.stateColumn + 3 * n, 3}, {b.stateColumn + b.tangent + 3 * n, 3}});
    }
    for (int e = 0; e < numTwists; ++e) {
      const int t = size_t(e) < b.twistOffsets.size() ? b.twistOffsets[size_t(e)] : -1;
      element[size_t(e)] = addUnit(t, 1, {{b.outRow + numPositions + e, 1}, {b.outRow + b.tangent + numPositions + e, 1}},
                                   {{b.stateColumn + numPositions + e, 1}, {b.stateColumn + b.tangent + numPositions + e, 1}});
    }
    const auto nodeUnit = [&](int32_t n) { return n >= 0 && n < numNodes ? node[size_t(n)] : -1; };
    const auto elementUnit = [&](int32_t e) { return e >= 0 && e < numTwists ? element[size_t(e)] : -1; };
    body.ForEachStencil([&](std::initializer_list<int32_t> nodes, std::initializer_list<int32_t> twists) {
      std::vector<int> stencil;
      for (int32_t n : nodes) stencil.push_back(nodeUnit(n));
      for (int32_t e : twists) stencil.push_back(elementUnit(e));
      share(stencil);
    });
  }
  for (Eigen::Index r = 0; r < m; ++r) {  // a coordinate of no unit above stands alone
    if (unitOfRow[size_t(r)] < 0) addUnit(int(r), 1, {}, {});
  }
  adjacent.resize(units.size());
  for (const auto& [row, column] : firstProbeEntries) {
    const int a = unitOfRow[size_t(row)], b = unitOfRow[size_t(column)];
    if (a != b) adjacent[size_t(a)].push_back(b);
  }
  for (const auto& [body, other] : firstProbeCouplings) {
    if (body < rigidUnit.size() && other < rigidUnit.size()) share({rigidUnit[body], rigidUnit[other]});
  }
  for (size_t a = 0; a < units.size(); ++a) {  // closed neighbourhoods, sorted
    std::vector<int>& next = adjacent[a];
    next.push_back(int(a));
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
  }

  // The probes' groups of columns. A distance-2 colouring of the units (no two units of a colour have
  // a neighbour in common); per colour, the k-th columns of its units form a group. A unit without
  // coordinates (a held node or twist) has no known neighbours: its columns are probed alone, and so is
  // every column with `columnByColumn`.
  std::vector<std::vector<int>> groups;
  if (bp.columnByColumn) {
    for (int c = 0; c < int(m) + numColumns; ++c) groups.push_back({c});
  } else {
    std::vector<int> colour(units.size(), -1), seen;
    std::vector<std::vector<int>> byColour;
    for (size_t a = 0; a < units.size(); ++a) {
      if (units[a].rows.empty()) {
        for (int c : units[a].columns) groups.push_back({c});
        continue;
      }
      seen.clear();
      for (int b : adjacent[a]) {
        for (int c : adjacent[size_t(b)]) {
          if (colour[size_t(c)] >= 0) seen.push_back(colour[size_t(c)]);
        }
      }
      std::sort(seen.begin(), seen.end());
      int pick = 0;
      for (int used : seen) {
        if (used == pick) ++pick;
        else if (used > pick) break;
      }
      colour[a] = pick;
      if (size_t(pick) >= byColour.size()) byColour.resize(size_t(pick) + 1);
      byColour[size_t(pick)].push_back(int(a));
    }
    for (const std::vector<int>& members : byColour) {
      for (size_t k = 0;; ++k) {
        std::vector<int> group;
        for (int a : members) {
          if (k < units[size_t(a)].columns.size()) group.push_back(units[size_t(a)].columns[k]);
        }
        if (group.empty()) break;
        groups.push_back(std::move(group));
      }
    }
  }

  // What moves a start-state column: its body kind, index (slot, rigid or node body) and number.
  enum Kind { kArticulatedStart, kRigidStart_, kNodeStart };
  struct StartColumn {
    Kind kind = kRigidStart_;
    int index = 0, part = 0, k = 0;
  };
  std::vector<StartColumn> startColumns(static_cast<size_t>(numColumns));
  for (size_t index = 0; index < slots.size(); ++index) {
    const Slot& s = slots[index];
    if (s.body == nullptr) continue;
    int column = s.stateColumn;
    for (int part = 0; part < kNumParts; ++part) {
      for (int c = 0; c < s.PartSize(part); ++c) startColumns[size_t(column++)] = {kArticulatedStart, int(index), part, c};
    }
  }
  for (size_t i = 0; i < rigid.size(); ++i) {
    for (int c = 0; c < kRigidStart; ++c) startColumns[size_t(rigid[i].stateColumn + c)] = {kRigidStart_, int(i), 0, c};
  }
  std::vector<std::vector<double>> savedNode(nodeBodies.size());
  for (size_t i = 0; i < nodeBodies.size(); ++i) {
    const NodeBody& b = nodeBodies[i];
    savedNode[i].resize(size_t(b.config + b.velocity));
    rodShellStates->Read(b.slot, savedNode[i].data());
    for (int c = 0; c < b.Size(); ++c) startColumns[size_t(b.stateColumn + c)] = {kNodeStart, int(i), 0, c};
  }
  // The articulated bodies' values as they start (put back after every probe).
  std::vector<std::array<std::vector<double>, kNumParts>> savedArticulated(slots.size());
  for (size_t index = 0; index < slots.size(); ++index) {
    if (slots[index].body == nullptr) continue;
    for (int part = 0; part < kNumParts; ++part) {
      if (part < kTarget || slots[index].body->Controller() != nullptr) savedArticulated[index][size_t(part)] = Values(*slots[index].body, part);
    }
  }
  // Each column's difference step: eps, scaled by the magnitude of an additive start value.
  std::vector<double> stepOf(static_cast<size_t>(m + numColumns), eps);
  for (int c = 0; c < numColumns; ++c) {
    const StartColumn& sc = startColumns[size_t(c)];
    double& e = stepOf[size_t(m + c)];
    if (sc.kind == kArticulatedStart) {
      if (sc.part == kVelocity || sc.part == kLink || sc.part == kTargetVelocity) {
        e = eps * std::max(1.0, std::fabs(savedArticulated[size_t(sc.index)][size_t(sc.part)][size_t(sc.k)]));
      }
    } else if (sc.kind == kRigidStart_) {
      e = eps * StartScale(step.start[rigid[size_t(sc.index)].body], sc.k);
    } else {
      const NodeBody& b = nodeBodies[size_t(sc.index)];
      if (sc.k >= b.tangent) e = eps * std::max(1.0, std::fabs(savedNode[size_t(sc.index)][size_t(b.config + sc.k - b.tangent)]));
    }
  }

  // Moves a group's columns by sign times their steps (the coordinates in `u`, the start states in the
  // world), and puts the world back.
  std::vector<double> u = step.solution;
  std::vector<double> tangent, moved;
  std::vector<uint8_t> nodeMoved(nodeBodies.size(), 0);
  const auto move = [&](const std::vector<int>& group, double sign) {
    for (int j : group) {
      const double e = sign * stepOf[size_t(j)];
      if (j < m) {
        u[size_t(j)] = step.solution[size_t(j)] + e;
        continue;
      }
      const StartColumn& sc = startColumns[size_t(j - m)];
      if (sc.kind == kArticulatedStart) {
        Move(*slots[size_t(sc.index)].body, sc.part, sc.k, e);
      } else if (sc.kind == kRigidStart_) {
        const Rigid& r = rigid[size_t(sc.index)];
        WriteStart(*world.DynamicBody(physics::BodyId(r.body)), Perturbed(step.start[r.body], sc.k, e));
      } else {
        nodeMoved[size_t(sc.index)] = 1;
      }
    }
    for (size_t i = 0; i < nodeBodies.size(); ++i) {
      if (!nodeMoved[i]) continue;
      const NodeBody& b = nodeBodies[i];
      const std::vector<double>& saved = savedNode[i];
      moved = saved;
      tangent.assign(size_t(b.tangent), 0.0);
      bool turned = false;
      for (int j : group) {
        if (j < m || startColumns[size_t(j - m)].kind != kNodeStart || startColumns[size_t(j - m)].index != int(i)) continue;
        const int c = startColumns[size_t(j - m)].k;
        const double e = sign * stepOf[size_t(j)];
        if (c < b.tangent) {
          tangent[size_t(c)] = e;
          turned = true;
        } else {
          moved[size_t(b.config + c - b.tangent)] += e;
        }
      }
      if (turned) rodShellStates->Retract(b.slot, saved.data(), tangent.data(), moved.data());
      rodShellStates->Write(b.slot, moved.data());
    }
  };
  const auto restore = [&](const std::vector<int>& group) {
    for (int j : group) {
      if (j < m) {
        u[size_t(j)] = step.solution[size_t(j)];
        continue;
      }
      const StartColumn& sc = startColumns[size_t(j - m)];
      if (sc.kind == kArticulatedStart) {
        Articulation& body = *slots[size_t(sc.index)].body;
        for (int part = 0; part < kNumParts; ++part) {
          const std::vector<double>& saved = savedArticulated[size_t(sc.index)][size_t(part)];
          if (!saved.empty()) std::copy(saved.begin(), saved.end(), Values(body, part).begin());
        }
      } else if (sc.kind == kRigidStart_) {
        const Rigid& r = rigid[size_t(sc.index)];
        WriteStart(*world.DynamicBody(physics::BodyId(r.body)), step.start[r.body]);
      }
    }
    for (size_t i = 0; i < nodeBodies.size(); ++i) {
      if (nodeMoved[i]) rodShellStates->Write(nodeBodies[i].slot, savedNode[i].data());
      nodeMoved[i] = 0;
    }
  };

  using Triplet = Eigen::Triplet<double>;
  std::vector<Triplet> kTriplets, yuTriplets, gsTriplets, ysTriplets;
  Eigen::VectorXd rPlus, rMinus, yPlus, yMinus;
  // Links' velocity chains of the setters, at the start state: d(link velocities)/d(pose, velocities).
  std::vector<Eigen::MatrixXd> linkByPose(slots.size()), linkByVelocity(slots.size());
  for (size_t index = 0; index < slots.size(); ++index) {
    if (slots[index].body == nullptr) continue;
    linkByPose[index].resize(6 * slots[index].links, slots[index].n);
    linkByVelocity[index].resize(6 * slots[index].links, slots[index].n);
  }
  // The links' velocities after the setters' update, per chained column of a group (moved both ways).
  std::map<int, std::vector<double>> linkPlus;
  const auto chained = [&](int j) {
    return j >= m && startColumns[size_t(j - m)].kind == kArticulatedStart &&
           (startColumns[size_t(j - m)].part == kPose || startColumns[size_t(j - m)].part == kVelocity);
  };
  for (const std::vector<int>& group : groups) {
    move(group, 1.0);
    bool ok = evaluate(u, rPlus, yPlus);
    linkPlus.clear();
    for (int j : group) {
      if (!chained(j)) continue;
      Articulation& body = *slots[size_t(startColumns[size_t(j - m)].index)].body;
      body.UpdateLinkVelocities();
      linkPlus[j] = Values(body, kLink);
    }
    restore(group);
    if (ok) {
      move(group, -1.0);
      ok = evaluate(u, rMinus, yMinus);
    }
    for (int j : group) {
      if (!chained(j) || !ok) continue;
      const StartColumn& sc = startColumns[size_t(j - m)];
      const Slot& s = slots[size_t(sc.index)];
      s.body->UpdateLinkVelocities();
      const Eigen::VectorXd d = (Eigen::Map<const Eigen::VectorXd>(linkPlus[j].data(), 6 * s.links) -
                                 Eigen::Map<const Eigen::VectorXd>(Values(*s.body, kLink).data(), 6 * s.links)) /
                                (2.0 * stepOf[size_t(j)]);
      (sc.part == kPose ? linkByPose : linkByVelocity)[size_t(sc.index)].col(sc.k) = d;
    }
    restore(group);
    if (!ok) return;
    for (int j : group) {
      const double scale = 1.0 / (2.0 * stepOf[size_t(j)]);
      const bool coordinate = j < m;
      std::vector<Triplet>& residualTriplets = coordinate ? kTriplets : gsTriplets;
      std::vector<Triplet>& outputTriplets = coordinate ? yuTriplets : ysTriplets;
      const int column = coordinate ? j : j - int(m);
      const auto add = [&](int r, int o) {
        if (r >= 0) {
          const double v = (rPlus[r] - rMinus[r]) * scale;
          if (v != 0.0) residualTriplets.emplace_back(r, column, v);
        } else {
          const double v = (yPlus[o] - yMinus[o]) * scale;
          if (v != 0.0) outputTriplets.emplace_back(o, column, v);
        }
      };
      if (group.size() == 1) {
        for (int r = 0; r < int(m); ++r) add(r, -1);
        for (int o = 0; o < numOutputs; ++o) add(-1, o);
        continue;
      }
      for (int b : adjacent[size_t(unitOfColumn[size_t(j)])]) {
        for (int r : units[size_t(b)].rows) add(r, -1);
        for (int o : units[size_t(b)].outputs) add(-1, o);
      }
    }
  }
  using SparseMatrix = Eigen::SparseMatrix<double>;
  SparseMatrix kt(m, m), yu(numOutputs, m), gs(m, numColumns), ys(numOutputs, numColumns);
  for (Triplet& t : kTriplets) t = Triplet(t.col(), t.row(), t.value());
  kt.setFromTriplets(kTriplets.begin(), kTriplets.end());
  yu.setFromTriplets(yuTriplets.begin(), yuTriplets.end());
  gs.setFromTriplets(gsTriplets.begin(), gsTriplets.end());
  ys.setFromTriplets(ysTriplets.begin(), ysTriplets.end());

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
  Eigen::VectorXd mu = Eigen::VectorXd::Zero(m);
  if (!b.isZero(0.0)) {
    bool solved = false;
    if (bp.columnByColumn) {
      const Eigen::FullPivLU<Eigen::MatrixXd> lu{Eigen::MatrixXd(kt)};
      if ((solved = lu.isInvertible())) mu = lu.solve(b);
    } else {
      Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>> lu;
      kt.makeCompressed();
      lu.analyzePattern(kt);
      lu.factorize(kt);
      if ((solved = lu.info() == Eigen::Success)) mu = lu.solve(b);
    }
    if (!solved) {
      KELVO_SET_ERROR(error, "The step's Jacobian is singular; the back-propagation state is unchanged.");
      return;
    }
  }
  const double residual = (kt * mu - b).norm();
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
    if (s.body->Controller() != nullptr) {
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
    const physics::NodeBody& body = *world.RodShellSlot(b.slot);
    const int stride = body.DofsPerNode();
    a.force.assign(size_t(body.NumNodes() * stride), 0.0);
    for (int32_t n = 0; n < body.NumNodes(); ++n) {
      const int o = b.nodeOffsets[size_t(n)];
      for (int c = 0; c < 3 && o >= 0; ++c) a.force[size_t(stride * n + c)] = mu[o + c];
      const int32_t element = body.TwistAt(n);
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
