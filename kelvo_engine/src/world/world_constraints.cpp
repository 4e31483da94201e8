// PhysicsWorld's constraints: the models its owners create (energies/constraint.h), their terms in a
// stage and the forces they exerted.

#include <algorithm>

#include "bodies/articulated/articulated_model.h"
#include "energies/constraint.h"
#include "world/body.h"
#include "world/body_store.h"
#include "world/world_internal.h"

namespace kelvo::physics {

namespace {

using energies::ConstraintEnd;

// StoreConstraintForces writes both ends one after the other into this array, up to index 2 *
// kEndForceValues - 1, so a different size would leave gaps or overrun it.
static_assert(std::tuple_size_v<ConstraintForceValues> == 2 * energies::kEndForceValues);
// Has static lifetime because ConstraintForces returns a reference to it for ids that hold no
// constraint.
const ConstraintForceValues kNoForces{};

// These ends get their pose from a FrameEnd made by the store, while the other kinds are read from
// a body, a node or the world pose.
bool IsFrameEnd(const ConstraintEnd& end) {
  return end.kind == ConstraintEnd::Kind::kJoint || end.kind == ConstraintEnd::Kind::kRodElement;
}

}  // namespace

// All ends are checked before anything is stored, so a refused model leaves the world unchanged.
// The 0 returned on failure is also the id of the first constraint, so callers must look at the
// error.
ConstraintId PhysicsWorld::AddConstraint(std::shared_ptr<energies::ConstraintModel> model, Error& error) {
  if (!model || model->numEnds < 1 || model->numEnds > 2) {
    KELVO_SET_ERROR(error, "A constraint needs one or two ends.");
    return 0;
  }
  for (int k = 0; k < model->numEnds; ++k) {
    const ConstraintEnd& end = model->ends[k];
    if (end.kind == ConstraintEnd::Kind::kRigid) {
      if (Find(end.body, error) == nullptr) return 0;
    } else if (end.kind == ConstraintEnd::Kind::kSoftNode) {
      const SoftNodeBody* body = FindSoftNodes(end.body, error);
      if (body == nullptr) return 0;
      if (end.node < 0 || end.node >= body->NumNodes()) {
        KELVO_SET_ERROR(error, "The node index is out of range.");
        return 0;
      }
    } else if (end.kind == ConstraintEnd::Kind::kJoint) {
      const Articulation* body = FindArticulation(end.body, error);
      if (body == nullptr) return 0;
      // The node is tested before Joint(end.node) is read. A dof of -1 stands for the whole joint
      // and needs one with HasRotation3, while other values pick one coordinate. For a joint of
      // Size 1, dof 0 passes and dof 1 is refused.
      if (end.node < 0 || end.node >= body->NumLinks() || end.dof < -1 ||
          end.dof >= body->Model().Joint(end.node).Size() ||
          (end.dof < 0 && !body->Model().Joint(end.node).HasRotation3())) {
        KELVO_SET_ERROR(error, "The joint or its coordinate is out of range.");
        return 0;
      }
    } else if (end.kind == ConstraintEnd::Kind::kRodElement) {
      const RodShellNodeBody* body = FindRodShellNodes(end.body, error);
      if (body == nullptr) return 0;
      // A shell is refused here even if the index would fit its element count.
      if (!body->IsRod() || end.node < 0 || end.node >= body->NumElements()) {
        KELVO_SET_ERROR(error, "The rod element index is out of range.");
        return 0;
      }
    }
  }
  // The id freed last is used first: after removing 2 and then 5, the next constraint gets 5. The
  // whole slot is overwritten, so no old forces remain.
  if (!_freeConstraintIds.empty()) {
    const ConstraintId id = _freeConstraintIds.back();
    _freeConstraintIds.pop_back();
    _constraints[id] = ModelConstraint{std::move(model), true, {}};
    return id;
  }
  _constraints.push_back(ModelConstraint{std::move(model), true, {}});
  return ConstraintId(_constraints.size() - 1);
}

// Ids are reused, so an owner with an outdated id could hit another's constraint. Passing its
// model guards against that, as a mismatch does nothing, while null skips the test. Removing twice
// is harmless, since a dead slot returns at once.
void PhysicsWorld::RemoveConstraint(ConstraintId id, const energies::ConstraintModel* model) {
  if (id >= _constraints.size() || !_constraints[id].alive) return;
  if (model != nullptr && _constraints[id].model.get() != model) return;
  // An id is in the free list at most once, so the slot count bounds its length. If the allocation
  // throws, the constraint is still intact.
  _freeConstraintIds.reserve(_constraints.size());  // first, so that the push cannot fail
  _constraints[id].alive = false;
  _constraints[id].model.reset();  // the slot stays for the id's next holder, the model goes
  _constraints[id].forces = {};
  _freeConstraintIds.push_back(id);
}

// The reference points into the slot, whose values StoreConstraintForces overwrites, so copy them
// to keep them.
const ConstraintForceValues& PhysicsWorld::ConstraintForces(ConstraintId id) const {
  return id < _constraints.size() && _constraints[id].alive ? _constraints[id].forces : kNoForces;
}

TransformRT PhysicsWorld::GetBodyFrame(BodyId id, Error& error) const {
  const Body* b = Find(id, error);
  return b != nullptr ? TransformRT{b->rotation, b->position} : TransformRT{};
}

void PhysicsWorld::UpdateOldConstraintTargets() {
  for (ModelConstraint& c : _constraints) {
    // A removed constraint has no model, so the alive test also prevents a null dereference.
    if (c.alive) c.model->UpdateOldTarget();
  }
}

// Works from the bodies' stored state, without a stage. It gives zero for a removed constraint or
// an end whose body is gone, so zero alone does not prove that the constraint is met.
Real3 PhysicsWorld::ConstraintResidual(ConstraintId id) const {
  if (id >= _constraints.size() || !_constraints[id].alive) return Real3{{0.0, 0.0, 0.0}};
  const energies::ConstraintModel& model = *_constraints[id].model;
  bodies::RigidPose poses[2];
  for (int k = 0; k < model.numEnds; ++k) {
    const ConstraintEnd& end = model.ends[k];
    bodies::RigidPose& p = poses[k];
    if (IsFrameEnd(end)) {
      const std::unique_ptr<energies::FrameEnd> frame = _store->MakeFrameEnd(end, nullptr, nullptr);
      if (!frame) return Real3{{0.0, 0.0, 0.0}};
      energies::FrameEnd::Map map;
      frame->Evaluate(nullptr, p, map);
      continue;
    }
    if (end.kind == ConstraintEnd::Kind::kRigid) {
      const Body& b = _bodies[end.body];
      if (!b.alive) return Real3{{0.0, 0.0, 0.0}};
      const Mat3 R = RotationMatrix(b.rotation);
      p.x0 = solver::Vec3(b.position[0], b.position[1], b.position[2]);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) p.R0(i, j) = R(i, j);
      }
    } else if (end.kind == ConstraintEnd::Kind::kSoftNode) {
      const NodeBody* b = _store->SoftAt(end.body);
      if (b == nullptr) return Real3{{0.0, 0.0, 0.0}};
      p.point = true;
      // Positions are packed three to a node, so node 4 starts at index 12.
      p.x0 = Eigen::Map<const solver::Vec3>(&b->NodePositions()[size_t(end.node) * 3]);
    }
    p.SetFixed();
  }
  const solver::Vec3 r = model.Residual(poses[0], poses[1], 1.0, nullptr);
  return Real3{{r.x(), r.y(), r.z()}};
}

// Builds one term per constraint that can act in this stage and returns null if there are none.
// Entry i of ids names the constraint behind term i, which StoreConstraintForces relies on.
std::unique_ptr<energies::Constraints> PhysicsWorld::MakeConstraintEnergy(const std::vector<bodies::RigidPose>& poses,
                                                                          const bodies::SoftStage& soft,
                                                                          const bodies::RodShellStage& rods,
                                                                          const bodies::ArticulatedStage& articulated,
                                                                          double dt,
                                                                          std::vector<ConstraintId>& ids) const {
  ids.clear();
  std::vector<energies::ConstraintTerm> terms;
  std::vector<std::unique_ptr<energies::FrameEnd>> frames;
  // The poses must hold the rigid bodies first and the world right after them: with 5 bodies, the
  // world is pose 5.
  const int worldPose = int(_bodies.size());
  for (size_t id = 0; id < _constraints.size(); ++id) {
    const ModelConstraint& c = _constraints[id];
    if (!c.alive) continue;
    energies::ConstraintTerm t;
    // A raw pointer, so the constraint's model must outlive the energy.
    t.model = c.model.get();
    // An end that sets no pose of its own, including the missing second end of a one-ended
    // constraint, stays on the world pose.
    t.poses[0] = t.poses[1] = worldPose;
    bool alive = true, movable = false;
    std::unique_ptr<energies::FrameEnd> ends[2];
    for (int k = 0; k < c.model->numEnds; ++k) {
      const ConstraintEnd& end = c.model->ends[k];
      if (IsFrameEnd(end)) {
        ends[k] = _store->MakeFrameEnd(end, &rods, &articulated);
        alive = alive && ends[k] != nullptr;
        movable = movable || (ends[k] && ends[k]->Movable());
        continue;
      }
      if (end.kind == ConstraintEnd::Kind::kRigid) {
        alive = alive && _bodies[end.body].alive;
        t.poses[k] = int(end.body);
      } else if (end.kind == ConstraintEnd::Kind::kSoftNode) {
        const int pose = _store->SoftNodePose(soft, end.body, end.node);
        alive = alive && pose >= 0;
        t.poses[k] = pose;
      }
      // A negative offset marks a pose that does not move in the solve. The index is tested first
      // because a missing soft node gives a negative one.
      movable = movable || (t.poses[k] >= 0 && poses[size_t(t.poses[k])].offset >= 0);
    }
    // A constraint whose ends are all immovable has nothing to act on, so it gets no term and its
    // forces read zero.
    if (!alive || !movable) continue;
    for (int k = 0; k < 2; ++k) {
      if (!ends[k]) continue;
      // The pointer is taken before the move. It stays valid as the vector grows, because only the
      // owning pointers move, not the frames.
      t.frames[k] = ends[k].get();
      frames.push_back(std::move(ends[k]));
    }
    terms.push_back(t);
    ids.push_back(ConstraintId(id));
  }
  if (terms.empty()) return nullptr;
  auto energy = std::make_unique<energies::Constraints>(
      std::move(terms), std::move(frames), dt, _settings.experimentalEval.fittedSaturationHessian.constraintSaturation);
  // The damping acts on the motion over the stage relative to the target, which moved from its old
  // value to its new one over the whole step.
  std::vector<bodies::RigidPose> start = poses;
  for (bodies::RigidPose& p : start) p.SetFixed();
  const double step = _constraintStepLength > 0.0 ? _constraintStepLength : dt;
  // The second argument is the share of the step done before this stage: a dt of 0.004 in a step
  // of 0.01 gives 0.6, and a stage spanning the whole step gives 0. Without a step length, the
  // stage counts as the whole step.
  energy->Start(start, std::clamp(1.0 - dt / step, 0.0, 1.0));
  return energy;
}

void PhysicsWorld::StoreConstraintForces(const energies::Constraints* energy, const Eigen::VectorXd& u,
                                         const std::vector<bodies::RigidPose>& poses,
                                         const std::vector<ConstraintId>& ids) {
  // Clearing every slot first leaves zeros for constraints without a term, and for all of them
  // when there is no energy.
  for (ModelConstraint& c : _constraints) c.forces = {};
  if (energy == nullptr) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    double f[2][energies::kEndForceValues];
    energy->Forces(i, u, poses, f);
    ConstraintForceValues& out = _constraints[ids[i]].forces;
    // The first end's values come first, and value j of the second end lands at kEndForceValues +
    // j.
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < energies::kEndForceValues; ++j) out[size_t(k * energies::kEndForceValues + j)] = f[k][j];
    }
  }
}

}  // namespace kelvo::physics
