#include "bodies/articulated/articulated_stage.h"

#include "base/avx_target.h"
#include "bodies/articulated/articulated_dynamics.h"

#include <algorithm>
#include <cmath>


namespace kelvo::bodies {

namespace {

// Whether the root link `root` is held by the world through its joint (anything but a free joint
// without controller spring or limits).
bool HeldByWorld(const physics::ArticulatedBody& body, int root) {
  const ArticulatedJoint& j = body.model.Joint(root);
  if (j.type != ArticulatedJointType::FREE) return true;
  if (body.controller) {
    const physics::TrackingGains& g = body.controller->joint[size_t(root)];
    if (g.stiffness > 0.0 || g.damping > 0.0) return true;
  }
  for (int k = j.offset; k < j.offset + j.Size(); ++k) {
    if (std::isfinite(body.minLimit[size_t(k)]) || std::isfinite(body.maxLimit[size_t(k)])) return true;
  }
  return false;
}

// The links' velocities at the end of a backward-Euler stage (6 per link, world). Linear: the centre's
// displacement over h (the inertia term keeps the momentum of these). Angular: as for rigid bodies
// (energies/rigid_free_motion.h), the free momentum carried into the final axes plus the angular
// impulse read off the inertia term's stationarity; a link whose inertia cannot be inverted turns at
// its rotation over h.
// In a body that no root joint holds to the world, the joints' reactions between the links (a link's
// momentum change less the forces from outside, `outside`) have their moments taken about the
// centres at the start of the stage, as rigid bodies do for forces between them, so that they cancel
// in the total angular momentum as they do in the linear one: such a body keeps its angular momentum.
// A held body takes all moments about the final centres (its momentum is not conserved anyway), which
// keeps backward Euler's loss of energy.
void LinkVelocities(const energies::ArticulatedTerm& t, energies::ArticulatedKinematics& kinematics,
                    const std::vector<Vec3>& outside, double h, std::vector<double>& out) {
  const physics::ArticulatedBody& body = *t.body;
  const std::vector<LinkFrame>& frames = kinematics.frames;
  const int L = body.NumLinks();
  bool held = false;
  for (int r = 0; r < L; ++r) held = held || (body.model.Joint(r).parent < 0 && HeldByWorld(body, r));
  thread_local std::vector<Vec3> reaction;  // (kept with its storage from one stage to the next)
  reaction.assign(static_cast<size_t>(L), Vec3::Zero());
  for (int l = 0; l < L && !held; ++l) {
    reaction[size_t(l)] = body.mass[size_t(l)] * (frames[size_t(l)].com - t.xHat[size_t(l)]) / h - h * outside[size_t(l)];
  }
  out.assign(size_t(L) * 6, 0.0);
  for (int l = 0; l < L; ++l) {
    const LinkFrame& f0 = t.startFrames[size_t(l)];
    const LinkFrame& f1 = frames[size_t(l)];
    const Vec3 v = (f1.com - f0.com) / h;
    const energies::LinkTurn& turn = kinematics.TurnOf(l, t.startFrames);
    const Vec3& dtheta = turn.dtheta;
    Vec3 w;
    if (t.inverseInertia[size_t(l)].isZero(0.0)) {
      w = f0.R * dtheta / h;
    } else {
      const Vec3 orbital = f1.R.transpose() * (f1.com - f0.com).cross(reaction[size_t(l)]);
      w = f1.R * FinalAngularVelocity(body.inertia[size_t(l)], t.inverseInertia[size_t(l)], t.freeRotation[size_t(l)],
                                      dtheta, turn.jr, orbital, h);
    }
    for (int k = 0; k < 3; ++k) {
      out[size_t(l) * 6 + size_t(k)] = v[k];
      out[size_t(l) * 6 + 3 + size_t(k)] = w[k];
    }
  }
}

}  // namespace

void ArticulatedStage::Layout(std::vector<RigidPose>&, int& numDofs, solver::LinearSystemLayout& layout) {
  _contactLinks.reset();
  // (the last stage's entries and terms are taken with their storage; a term lets go of its body's kinematics,
  // which the body's new term takes again)
  for (energies::ArticulatedTerm& t : _terms) t.kinematics.reset();
  size_t count = 0;
  for (physics::ArticulatedBody& slot : _bodies) {
    physics::ArticulatedBody* body = &slot;
    if (!body->alive || body->NumDofs() == 0) continue;  // a welded body does not move
    if (count == _entries.size()) _entries.emplace_back();
    Entry& e = _entries[count++];
    e.body = body;
    e.offset = numDofs;
    layout.actorOffsets.push_back(numDofs);
    layout.blockSizes.push_back(body->NumDofs());
    numDofs += body->NumDofs();
  }
  _entries.resize(count);
  _terms.resize(count);
}

void ArticulatedStage::Start(const physics::StageSetup& setup, const std::vector<RigidPose>&, solver::Vector& u, solver::Vector& weights) {
  const double h = setup.h;
  const Real3& gravity = setup.gravity;
  const Vec3 g(gravity[0], gravity[1], gravity[2]);
  // (a body's start in its AVX copy where the processor runs it: its term's and weights' sums inline)
  auto start = [](Entry& e, energies::ArticulatedTerm& term, double h, const Vec3& g, bool jointSpaceInertia,
                  solver::Vector& u, solver::Vector& weights) {
    physics::ArticulatedBody& body = *e.body;
    const int n = body.NumDofs();
    energies::MakeArticulatedTerm(term, body, e.offset, h, g, jointSpaceInertia);
    for (int k = 0; k < n; ++k) u[e.offset + k] = h * body.velocities[size_t(k)];
    if (!body.held.empty()) {
      // Held DoFs go to their targets (the body may have been moved since they were set).
      std::vector<double> target = body.pose;
      std::vector<double> delta(static_cast<size_t>(n), 0.0);
      for (int k = 0; k < n; ++k) {
        if (body.held[size_t(k)]) target[size_t(k)] = body.heldValue[size_t(k)];
      }
      body.model.Difference(body.pose.data(), target.data(), delta.data());
      for (int k = 0; k < n; ++k) {
        if (body.held[size_t(k)]) u[e.offset + k] = delta[size_t(k)];
      }
    }
    // Effective inertia of each DoF: the diagonal of sum Jᵀ M J plus the armature.
    Eigen::VectorXd& diagonal = e.diagonal;
    JointSpaceInertiaDiagonal(body, term.start, term.startFrames, diagonal);
    for (int k = 0; k < n; ++k) {
      const double m = diagonal[k];
      weights[e.offset + k] = m > 0.0 ? 1.0 / m : 1.0;
    }
    for (int j = 0; j < body.NumLinks(); ++j) {
      const ArticulatedJoint& joint = body.model.Joint(j);
      for (int k = joint.offset; k < joint.offset + joint.Size(); ++k) {
        weights[e.offset + k] = 1.0 / (1.0 / weights[e.offset + k] + body.armature[size_t(j)]);
      }
    }
  };
  for (size_t i = 0; i < _entries.size(); ++i) {
    CallAvxCopy(start, _entries[i], _terms[i], h, g, setup.jointSpaceInertia, u, weights);
  }
}

void ArticulatedStage::AddHeldCoordinates(std::vector<int>& held) const {
  for (const Entry& e : _entries) {
    for (size_t k = 0; k < e.body->held.size(); ++k) {
      if (e.body->held[k]) held.push_back(e.offset + int(k));
    }
  }
}

std::unique_ptr<energies::Energy> ArticulatedStage::MakeEnergy(const physics::StageSetup& setup, const std::vector<RigidPose>&) {
  const double h = setup.h;
  if (_entries.empty()) return nullptr;
  // (on the stage's terms and storage: the stage outlives its energies)
  return std::make_unique<energies::ArticulatedEnergy>(&_terms, &_energy, h, setup.eval->fittedSaturationHessian);
}

bool ArticulatedStage::Finish(const physics::StageSetup& setup, const physics::StageSolution& solution) {
  const solver::Vector& u = solution.u;
  const double h = setup.h;
  const std::vector<energies::LinkForce>& outside = solution.linkForces;
  bool finite = true;
  // (an entry's new pose and velocities in their AVX copy where the processor runs it: the kinematics, the pose's
  // logarithms and the link velocities' sums inline)
  auto finish = [](Entry& e, const energies::ArticulatedTerm& term, const solver::Vector& u, double h,
                   const std::vector<energies::LinkForce>& outside) {
    const physics::ArticulatedBody& body = *e.body;
    const int n = body.NumDofs();
    const double* du = u.data() + e.offset;
    // (the solve's last evaluation was most often at the solution: its kinematics are kept)
    energies::ArticulatedKinematics& kinematics = term.KinematicsAt(du, false);
    const std::vector<JointState>& states = kinematics.states;
    const std::vector<LinkFrame>& frames = kinematics.frames;
    e.pose.assign(size_t(n), 0.0);
    body.model.PoseFromStates(states, e.pose.data());
    e.velocities.assign(du, du + n);
    for (double& v : e.velocities) v /= h;
    for (size_t k = 0; k < body.held.size(); ++k) {
      if (body.held[k]) e.velocities[k] = 0.0;  // held at rest
    }
    if (term.jointSpace) {
      // The joint velocities are the state: the links move as they say.
      body.LinkVelocitiesAt(states, frames, e.velocities, e.linkVelocities);
    } else {
      std::vector<Vec3>& forces = e.outside;
      energies::ArticulatedExternalForces(term, frames, h, forces);
      for (const energies::LinkForce& f : outside) {
        if (f.body == e.body->slot) forces[size_t(f.link)] += f.force;
      }
      LinkVelocities(term, kinematics, forces, h, e.linkVelocities);
    }
  };
  for (size_t i = 0; i < _entries.size(); ++i) {
    Entry& e = _entries[i];
    const energies::ArticulatedTerm& term = _terms[i];
    const physics::ArticulatedBody& body = *e.body;
    const int n = body.NumDofs();
    const double* du = u.data() + e.offset;
    CallAvxCopy(finish, e, term, u, h, outside);
    e.forces.clear();
    if (body.controller && body.controller->wantForces) {
      Eigen::VectorXd g;
      energies::EvaluateArticulated(term, du, h, &g, nullptr, energies::ArticulatedPart::kController);
      e.forces.assign(size_t(n), 0.0);
      for (int k = 0; k < n; ++k) e.forces[size_t(k)] = -g[k];
    }
    for (double x : e.pose) finite = finite && std::isfinite(x);
    for (double x : e.linkVelocities) finite = finite && std::isfinite(x);
    for (double x : e.velocities) finite = finite && std::isfinite(x);
  }
  return finite;
}

}  // namespace kelvo::bodies

namespace kelvo::physics {

// (defined beside the stage's commit, its one caller, so that the model's kinematics inline into its AVX copy)
void ArticulatedBody::KeepPoseKinematics() {
  PoseKinematics& k = _poseKinematics;
  k.pose = pose;
  k.rootR = rootR;
  k.rootP = rootP;
  k.modelStamp = model.Stamp();
  // (in its AVX copy where the processor runs it: the exponentials and the pass down the tree inline)
  auto make = [](const bodies::ArticulatedModel& model, const std::vector<double>& pose, const bodies::Mat3d& rootR,
                 const bodies::Vec3& rootP, PoseKinematics& k) {
    model.StatesFromPose(pose.data(), k.states);
    model.Forward(rootR, rootP, k.states, k.frames);
  };
  CallAvxCopy(make, model, pose, rootR, rootP, k);
}

}  // namespace kelvo::physics

namespace kelvo::bodies {

void ArticulatedStage::Commit() {
  for (Entry& e : _entries) {
    physics::ArticulatedBody& body = *e.body;
    body.pose = e.pose;
    body.velocities = e.velocities;
    body.linkVelocities = e.linkVelocities;
    body.KeepPoseKinematics();
    if (body.controller) {
      physics::ArticulatedController& c = *body.controller;
      c.previousTarget = c.target;
      c.velocityOverride = false;
      c.fromReset = false;
      // Copied in place: the forces keep their address for the views handed out.
      if (c.wantForces && c.forces.size() == e.forces.size()) std::copy(e.forces.begin(), e.forces.end(), c.forces.begin());
    }
  }
}

void ArticulatedStates::Read(size_t i, double* state) const {
  const physics::ArticulatedBody& b = _bodies[i];
  solver::GatherValues({&b.pose, &b.velocities, &b.linkVelocities}, state);
}

void ArticulatedStates::Write(size_t i, const double* state) {
  physics::ArticulatedBody& b = _bodies[i];
  solver::ScatterValues(state, {&b.pose, &b.velocities, &b.linkVelocities});
}

void ArticulatedStates::Retract(size_t i, const double* base, const double* tangent, double* config) const {
  _bodies[i].model.Add(base, tangent, config);
}

void ArticulatedStates::Difference(size_t i, const double* base, const double* config, double* tangent) const {
  _bodies[i].model.Difference(base, config, tangent);
}

void ArticulatedStates::KeepRest(size_t i, std::vector<double>& rest) const { rest = physics::ArticulatedStateValues(_bodies[i]); }

void ArticulatedStates::PutRest(size_t i, const std::vector<double>& rest) {
  Error error;
  physics::ApplyArticulatedState(_bodies[i], rest.data(), true, error);  // (values it wrote itself)
}

}  // namespace kelvo::bodies
