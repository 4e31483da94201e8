// PhysicsWorld::Step: the integration methods, each built from backward-Euler stages
// (SolveImplicitStage) started from a combination of known states.
//
// A stage of length γh from (x̃, ṽ) gives x = x̃ + γh v and v = ṽ + γh a(x). Then:
// - BDF2 and BDF3: x̃ = Σ c_k x_{n-k}, ṽ = Σ c_k v_{n-k} over the kept previous states, with
//   γ = 2/3 (c = 4/3, -1/3) and γ = 6/11 (c = 18/11, -9/11, 2/11). Rotations combine the same way
//   as world rotation vectors relative to R_n (R̃ = exp(Σ c_k ψ_k) R_n, ψ_k = log(R_{n-k} R_nᵀ) on
//   the branch the angular velocity says), angular momenta as world vectors. Until enough states of the same
//   time step are kept, the step is taken with DIRK33 (third order), so the start costs no order.
// - A step in which a contact sample is pressed or released (an impact) is taken by backward Euler
//   under every method: the higher orders do not hold across it, and combining stages or past states
//   that met the stiff contact differently can return more energy than the impact took.
// - DIRK methods: stage i starts from x̃_i = x_n + h Σ_{j<i} a_ij V_j, ṽ_i = v_n + h Σ_{j<i} a_ij A_j
//   with γ = a_ii; then x_{n+1} = x_n + h Σ b_j V_j and v_{n+1} = v_n + h Σ b_j A_j.
// Rotations combine as world rotation vectors relative to R_n (R = exp(φ) R_n), and angular
// velocities through the world angular momentum L = R I Rᵀ ω, which the stages change only by the
// torques they feel: a free body keeps its angular momentum under every method.
// The bodies of the other kinds combine the same way through their BodyStates (world/body.h):
// configurations as tangents in the chart of x_n (x̃ = x_n ⊕ Σ c_k (x_{n-k} ⊖ x_n), x̃_i = x_n ⊕ h Σ a_ij V_j),
// velocities as vectors; their multistep history is kept in each body (solver/step_history.h).
// Articulated bodies combine joint deltas and joint velocities: under every method but backward Euler their
// stages take the links' inertia in joint space (StageSetup::jointSpaceInertia), so that a stage is exactly a
// backward-Euler stage of M(q) q'' + C(q, q') = τ in those velocities, and a combination settles their link
// velocities from them (BodyStates::Settle).
// A body no torque acts on over the step (its angular momentum unchanged by every stage) turns by
// the stages' conserving free rotation over the whole step instead of the combination, which in the
// chart of R_n keeps its energy only to the method's order: a tumbling body keeps its energy and
// angular momentum exactly under every method.

#include <chrono>
#include <functional>
#include <cmath>
#include <numbers>
#include <optional>

#include "energies/rigid_free_motion.h"
#include "world/body.h"
#include "world/body_store.h"
#include "solver/eigen_convert.h"
#include "world/world_internal.h"
#include "solver/chunks.h"

namespace kelvo::physics {

namespace {


struct Tableau {
  int stages = 1;
  double a[3][3] = {};
  double b[3] = {};
};

Tableau DirkTableau(IntegrationMethod method) {
  Tableau t;
  switch (method) {
    case IntegrationMethod::DIRK22: {  // L-stable, second order
      const double g = 1.0 - std::sqrt(0.5);
      t.stages = 2;
      t.a[0][0] = g;
      t.a[1][0] = 1.0 - g;
      t.a[1][1] = g;
      t.b[0] = 1.0 - g;
      t.b[1] = g;
      break;
    }
    case IntegrationMethod::DIRK23: {  // third order, two stages
      const double g = (3.0 + std::sqrt(3.0)) / 6.0;
      t.stages = 2;
      t.a[0][0] = g;
      t.a[1][0] = 1.0 - 2.0 * g;
      t.a[1][1] = g;
      t.b[0] = 0.5;
      t.b[1] = 0.5;
      break;
    }
    case IntegrationMethod::DIRK33: {  // L-stable, third order, three stages
      const double g = 0.4358665215084590;
      t.stages = 3;
      t.a[0][0] = g;
      t.a[1][0] = 0.5 * (1.0 - g);
      t.a[1][1] = g;
      t.a[2][0] = -1.5 * g * g + 4.0 * g - 0.25;
      t.a[2][1] = 1.5 * g * g - 5.0 * g + 1.25;
      t.a[2][2] = g;
      for (int j = 0; j < 3; ++j) t.b[j] = t.a[2][j];
      break;
    }
    case IntegrationMethod::SYMPLECTIC_DIRK12: {  // implicit midpoint
      t.stages = 1;
      t.a[0][0] = 0.5;
      t.b[0] = 1.0;
      break;
    }
    case IntegrationMethod::SYMPLECTIC_DIRK22: {  // two half-step midpoints
      t.stages = 2;
      t.a[0][0] = 0.25;
      t.a[1][0] = 0.5;
      t.a[1][1] = 0.25;
      t.b[0] = 0.5;
      t.b[1] = 0.5;
      break;
    }
    default: {  // backward Euler
      t.stages = 1;
      t.a[0][0] = 1.0;
      t.b[0] = 1.0;
      break;
    }
  }
  return t;
}

struct State {
  Real3 x, v, w;
  Quaternion q;
};

Real3 Momentum(const PhysicsWorld::Body& b, const Quaternion& q, const Real3& w) {
  const Mat3 R = RotationMatrix(q);
  return R * (b.inertiaLocal * (R.Transposed() * w));
}

Real3 AngularVelocity(const PhysicsWorld::Body& b, const Quaternion& q, const Real3& L) {
  const Mat3 R = RotationMatrix(q);
  return R * (b.invInertiaLocal * (R.Transposed() * L));
}

// The world rotation vector of q relative to `reference` (q = exp(ψ) reference), on the branch
// nearest to `guess` (a past rotation of a body spinning by more than half a turn per step).
Real3 RelativeRotation(const Quaternion& q, const Quaternion& reference, const Real3& guess) {
  const Real3 r = ToRotationVector(q * Conjugate(reference));
  const double angle = Length(r);
  if (!(angle > 0.0)) return r;
  const Real3 axis = r * (1.0 / angle);
  const double turns = std::round((Dot(axis, guess) - angle) / (2.0 * std::numbers::pi));
  return axis * (angle + 2.0 * std::numbers::pi * turns);
}

// Relative size of an angular-momentum change below which no torque acted (round-off of the stages).
constexpr double kFreeRotation = 1e-10;

// Replaces the rotation of a body no torque acted on by the conserving free rotation over the step.
void RotateFreely(const PhysicsWorld::Body& body, const State& start, double dt, State& end) {
  const Mat3 R = RotationMatrix(start.q);
  Eigen::Vector3d omega;
  const Eigen::Vector3d dtheta = bodies::FreeRotation(ToEigen(body.inertiaLocal), ToEigen(body.invInertiaLocal),
                                                      ToEigen(R.Transposed() * start.w), dt, omega);
  end.q = start.q;
  if (!dtheta.isZero(0.0)) end.q = Normalize(start.q * FromRotationVector(FromEigen(dtheta)));
  end.w = RotationMatrix(end.q) * FromEigen(omega);
}

// Accumulates the statistics of the stages of one step.
void Merge(StepStatistics& total, const StepStatistics& stage, bool first) {
  if (first) {
    total = stage;
    return;
  }
  total.iterations += stage.iterations;
  total.linearIterations += stage.linearIterations;
  total.projectedHessians += stage.projectedHessians;
  total.retriedIterations += stage.retriedIterations;
  total.assemblySeconds += stage.assemblySeconds;
  total.linearSolveSeconds += stage.linearSolveSeconds;
  total.lineSearchIterations = std::max(total.lineSearchIterations, stage.lineSearchIterations);
  total.residual = stage.residual;
  total.numContacts = stage.numContacts;
  total.numContactCandidates = std::max(total.numContactCandidates, stage.numContactCandidates);
  total.numBodyPairs = std::max(total.numBodyPairs, stage.numBodyPairs);
  total.maxConsistencyError = std::max(total.maxConsistencyError, stage.maxConsistencyError);
  if (int(stage.status) > int(total.status)) total.status = stage.status;  // NONE < CONVERGED < STOPPED < DIVERGED
  total.converged = total.status == ConvergenceStatus::CONVERGED;
}

// The bodies of one kind other than the rigid one over a step (world/body.h): per body, its state at
// the start and whatever else a stage changes, and per stage its rates.
class KindRun {
 public:
  explicit KindRun(std::unique_ptr<BodyStates> states) : _states(std::move(states)) {
    const size_t n = _states->NumBodies();
    _initial.resize(n);
    _rest.resize(n);
    _base.resize(n);
    for (auto* perStage : {_rate, _change}) {
      for (int s = 0; s < 3; ++s) perStage[s].resize(n);
    }
    solver::ForEachIndex(n, kBodyChunk, [&](size_t i) {
      if (!_states->Moves(i)) return;
      _initial[i].resize(_states->StateSize(i));
      _states->Read(i, _initial[i].data());
      _states->KeepRest(i, _rest[i]);
    });
  }

  // Whether every body keeps `needed` states of earlier steps and was not set from outside since.
  bool HistoryReady(uint32_t needed) const {
    for (size_t i = 0; i < _states->NumBodies(); ++i) {
      if (!_states->Moves(i)) continue;
      const solver::StepHistory& h = _states->History(i);
      if (h.count < needed || h.end != _initial[i]) return false;
    }
    return true;
  }

  void LoadInitial() {
    ForEachMoving([&](size_t i) {
      _states->PutRest(i, _rest[i]);
      _states->Write(i, _initial[i].data());
    });
  }

  // Loads x̃ = x_n ⊕ Σ c_k (x_{n-k} ⊖ x_n) and ṽ = v_n + Σ c_k (v_{n-k} - v_n) over the kept states.
  void LoadMultistep(const double* c, uint32_t needed) {
    ForEachMoving([&](size_t i) {
      const solver::StepHistory& h = _states->History(i);
      const std::vector<double>& x0 = _initial[i];
      const size_t C = _states->ConfigSize(i), T = _states->TangentSize(i);
      std::vector<double> tangent(T, 0.0), d(T), state(x0);
      for (uint32_t k = 1; k <= needed; ++k) {
        const std::vector<double>& past = h.past[k - 1];
        _states->Difference(i, x0.data(), past.data(), d.data());
        for (size_t j = 0; j < T; ++j) tangent[j] += c[k] * d[j];
        for (size_t j = C; j < x0.size(); ++j) state[j] += c[k] * (past[j] - x0[j]);
      }
      Load(i, tangent, state);
    });
  }

  // Loads the start of DIRK stage s from the earlier ones: x̃ = x_n ⊕ h Σ a_sj V_j, ṽ = v_n + h Σ a_sj A_j.
  void LoadDirkStage(const Tableau& t, int s, double dt) {
    ForEachMoving([&](size_t i) {
      std::vector<double> tangent, state;
      Combine(i, t.a[s], s, dt, tangent, state);
      _base[i].assign(state.begin() + std::ptrdiff_t(_states->ConfigSize(i)), state.end());
      Load(i, tangent, state);
    });
  }

  // Keeps what stage s of length h found: its rates V_s (the end velocities' tangent part) and
  // A_s = (v_s - ṽ_s) / h.
  void EndDirkStage(int s, double h) {
    ForEachMoving([&](size_t i) {
      std::vector<double> end(_states->StateSize(i));
      _states->Read(i, end.data());
      const size_t C = _states->ConfigSize(i);
      _rate[s][i].assign(end.begin() + std::ptrdiff_t(C), end.begin() + std::ptrdiff_t(C + _states->TangentSize(i)));
      _change[s][i].resize(end.size() - C);
      for (size_t j = 0; j < _change[s][i].size(); ++j) _change[s][i][j] = (end[C + j] - _base[i][j]) / h;
    });
  }

  // The end of the step: x_{n+1} = x_n ⊕ h Σ b_j V_j, v_{n+1} = v_n + h Σ b_j A_j (what else the last
  // stage changed stays).
  void CombineDirkStages(const Tableau& t, double dt) {
    ForEachMoving([&](size_t i) {
      std::vector<double> tangent, state;
      Combine(i, t.b, t.stages, dt, tangent, state);
      _states->Retract(i, _initial[i].data(), tangent.data(), state.data());
      _states->Write(i, state.data());
      _states->Settle(i);
    });
  }

  // After a successful step of a multistep method: the state it started from joins the history (which
  // a body set from outside, or a step of another length, starts anew), and the state it ends with is
  // kept. Other methods keep none.
  void KeepHistory(bool multistep, bool sameStep) {
    ForEachMoving([&](size_t i) {
      solver::StepHistory& h = _states->History(i);
      if (!multistep) {
        h = solver::StepHistory{};
        return;
      }
      if (!sameStep || h.end != _initial[i]) h.count = 0;
      h.count = std::min<uint32_t>(h.count + 1, 2);
      h.past[1] = std::move(h.past[0]);
      h.past[0] = _initial[i];
      h.end.resize(_initial[i].size());
      _states->Read(i, h.end.data());
    });
  }

 private:
  template <class F>
  void ForEachMoving(F&& f) {
    solver::ForEachIndex(_states->NumBodies(), kBodyChunk, [&](size_t i) {
      if (_states->Moves(i)) f(i);
    });
  }

  // The tangent h Σ w_j V_j and the state [x_n | v_n + h Σ w_j A_j] over stages j < count.
  void Combine(size_t i, const double* w, int count, double dt, std::vector<double>& tangent,
               std::vector<double>& state) const {
    const size_t C = _states->ConfigSize(i);
    tangent.assign(_states->TangentSize(i), 0.0);
    state = _initial[i];
    for (int j = 0; j < count; ++j) {
      const double f = dt * w[j];
      for (size_t k = 0; k < tangent.size(); ++k) tangent[k] += f * _rate[j][i][k];
      for (size_t k = C; k < state.size(); ++k) state[k] += f * _change[j][i][k - C];
    }
  }

  // Writes [x_n ⊕ tangent | the velocities of `state`], after what else the step found.
  void Load(size_t i, const std::vector<double>& tangent, std::vector<double>& state) {
    _states->Retract(i, _initial[i].data(), tangent.data(), state.data());
    _states->PutRest(i, _rest[i]);
    _states->Write(i, state.data());
  }

  std::unique_ptr<BodyStates> _states;
  std::vector<std::vector<double>> _initial, _rest;
  std::vector<std::vector<double>> _base;  // per body: the velocities the current DIRK stage started from
  std::vector<std::vector<double>> _rate[3], _change[3];
};

// The bodies over one step of an integration method: their states at its start, and stages solved
// from states loaded into them.
struct StepRun {
  RigidBodyList& bodies;
  std::vector<State>& initial;  // per body slot (entries of bodies that are not dynamic are not read)
  double dt;
  // Solves a backward-Euler stage of length h from the loaded states (false on failure, the world as it
  // was) and gives its statistics.
  std::function<bool(double h)> solve;
  std::function<const StepStatistics&()> stats;
  std::vector<KindRun> kinds;  // the bodies of the other kinds

  size_t Size() const { return bodies.size(); }
  bool Dynamic(size_t i) const { return bodies[i].IsDynamic(); }
  void Load(size_t i, const State& s) {
    PhysicsWorld::Body& b = bodies[i];
    b.position = s.x;
    b.linearVelocity = s.v;
    b.angularVelocity = s.w;
    b.rotation = s.q;
  }
  State Current(size_t i) const {
    const PhysicsWorld::Body& b = bodies[i];
    return State{b.position, b.linearVelocity, b.angularVelocity, b.rotation};
  }
  void LoadInitial() {
    for (size_t i = 0; i < Size(); ++i) {
      if (Dynamic(i)) Load(i, initial[i]);
    }
    for (KindRun& kind : kinds) kind.LoadInitial();
  }
  // An impact (a sample pressed or released within the step) is not smooth: the higher orders do not
  // hold across it, and combining stages or past states that met the stiff contact differently can
  // return more energy than the impact took. Such a step is taken again by backward Euler.
  bool RetakeByBackwardEuler(StepStatistics& total) {
    LoadInitial();
    const bool ok = solve(dt);
    Merge(total, stats(), false);
    return ok;
  }
};

// BDF2 or BDF3 from the kept previous states: one stage from their combination.
bool StepMultistep(StepRun& run, IntegrationMethod method, uint32_t needed, StepStatistics& total) {
  static constexpr double kBdf2[] = {4.0 / 3.0, -1.0 / 3.0, 0.0};
  static constexpr double kBdf3[] = {18.0 / 11.0, -9.0 / 11.0, 2.0 / 11.0};
  const double* c = method == IntegrationMethod::BDF2 ? kBdf2 : kBdf3;
  const double gamma = method == IntegrationMethod::BDF2 ? 2.0 / 3.0 : 6.0 / 11.0;
  const double dt = run.dt;
  solver::ForEachIndex(run.Size(), kBodyChunk, [&](size_t i) {
    const PhysicsWorld::Body& b = run.bodies[i];
    if (!b.IsDynamic()) return;
    const State states[3] = {run.initial[i],
                             State{b.past[0].position, b.past[0].linearVelocity, b.past[0].angularVelocity,
                                   b.past[0].rotation},
                             State{b.past[1].position, b.past[1].linearVelocity, b.past[1].angularVelocity,
                                   b.past[1].rotation}};
    State s{kZero3, kZero3, kZero3, states[0].q};
    Real3 psi = kZero3, L = kZero3;
    const Real3 omega = states[0].w;
    for (uint32_t k = 0; k <= needed; ++k) {
      s.x = s.x + states[k].x * c[k];
      s.v = s.v + states[k].v * c[k];
      L = L + Momentum(b, states[k].q, states[k].w) * c[k];
      if (k > 0) psi = psi + RelativeRotation(states[k].q, states[0].q, omega * (-double(k) * dt)) * c[k];
    }
    s.q = Normalize(FromRotationVector(psi) * states[0].q);
    s.w = AngularVelocity(b, s.q, L);
    run.Load(i, s);
  });
  for (KindRun& kind : run.kinds) kind.LoadMultistep(c, needed);
  bool ok = run.solve(gamma * dt);
  total = run.stats();
  if (ok) {
    solver::ForEachIndex(run.Size(), kBodyChunk, [&](size_t i) {
      const PhysicsWorld::Body& body = run.bodies[i];
      if (!body.IsDynamic()) return;
      State end = run.Current(i);
      const Real3 L0 = Momentum(body, run.initial[i].q, run.initial[i].w);
      if (Length(Momentum(body, end.q, end.w) - L0) <= kFreeRotation * Length(L0)) {
        RotateFreely(body, run.initial[i], dt, end);
        run.Load(i, end);
      }
    });
  }
  if (ok && run.stats().numContacts != run.stats().numContactsAtStart) ok = run.RetakeByBackwardEuler(total);
  return ok;
}

// The stages of a DIRK method and what they leave for the combination: each stage's end state, and
// the rates dv/dt and dL/dt it found.
struct DirkStages {
  std::vector<State> state[3];
  std::vector<Real3> acceleration[3], torque[3];
};

// Stage s of tableau t, started from the combination of the earlier stages; false on failure.
bool SolveDirkStage(StepRun& run, const Tableau& t, int s, DirkStages& stages) {
  const size_t n = run.Size();
  const double dt = run.dt;
  stages.state[s].resize(n);
  stages.acceleration[s].resize(n);
  stages.torque[s].resize(n);
  std::vector<State> base(n);
  solver::ForEachIndex(n, kBodyChunk, [&](size_t i) {
    if (!run.Dynamic(i)) return;
    const PhysicsWorld::Body& body = run.bodies[i];
    State b = run.initial[i];
    Real3 phi = kZero3, L = Momentum(body, run.initial[i].q, run.initial[i].w);
    for (int j = 0; j < s; ++j) {
      const double w = dt * t.a[s][j];
      b.x = b.x + stages.state[j][i].v * w;
      b.v = b.v + stages.acceleration[j][i] * w;
      L = L + stages.torque[j][i] * w;
      phi = phi + stages.state[j][i].w * w;
    }
    if (s > 0) {
      b.q = Normalize(FromRotationVector(phi) * run.initial[i].q);
      b.w = AngularVelocity(body, b.q, L);
    }
    base[i] = b;
    run.Load(i, b);
  });
  for (KindRun& kind : run.kinds) kind.LoadDirkStage(t, s, dt);
  const double h = t.a[s][s] * dt;
  if (!run.solve(h)) return false;
  for (KindRun& kind : run.kinds) kind.EndDirkStage(s, h);
  solver::ForEachIndex(n, kBodyChunk, [&](size_t i) {
    if (!run.Dynamic(i)) return;
    stages.state[s][i] = run.Current(i);
    stages.acceleration[s][i] = (stages.state[s][i].v - base[i].v) * (1.0 / h);
    const PhysicsWorld::Body& body = run.bodies[i];
    stages.torque[s][i] =
        (Momentum(body, stages.state[s][i].q, stages.state[s][i].w) - Momentum(body, base[i].q, base[i].w)) *
        (1.0 / h);
  });
  return true;
}

// The end of the step from the stages: x_{n+1} = x_n + h Σ b_j V_j and its kin.
void CombineDirkStages(StepRun& run, const Tableau& t, const DirkStages& stages) {
  const double dt = run.dt;
  solver::ForEachIndex(run.Size(), kBodyChunk, [&](size_t i) {
    if (!run.Dynamic(i)) return;
    const PhysicsWorld::Body& body = run.bodies[i];
    State e = run.initial[i];
    Real3 phi = kZero3, L = Momentum(body, run.initial[i].q, run.initial[i].w);
    for (int j = 0; j < t.stages; ++j) {
      const double w = dt * t.b[j];
      e.x = e.x + stages.state[j][i].v * w;
      e.v = e.v + stages.acceleration[j][i] * w;
      L = L + stages.torque[j][i] * w;
      phi = phi + stages.state[j][i].w * w;
    }
    e.q = Normalize(FromRotationVector(phi) * run.initial[i].q);
    e.w = AngularVelocity(body, e.q, L);
    double impulse = 0.0;
    for (int j = 0; j < t.stages; ++j) impulse += Length(stages.torque[j][i]) * dt;
    if (impulse <= kFreeRotation * Length(Momentum(body, run.initial[i].q, run.initial[i].w))) {
      RotateFreely(body, run.initial[i], dt, e);
    }
    run.Load(i, e);
  });
  for (KindRun& kind : run.kinds) kind.CombineDirkStages(t, dt);
}

// A one-step method: backward Euler as its single stage, a DIRK method stage by stage.
bool StepRungeKutta(StepRun& run, IntegrationMethod method, StepStatistics& total) {
  const Tableau t = DirkTableau(method);
  // Backward Euler keeps its single stage's state as it is, and needs none of the stages' bookkeeping.
  if (t.stages == 1 && t.a[0][0] == 1.0) {
    const bool ok = run.solve(t.a[0][0] * run.dt);
    Merge(total, run.stats(), true);
    return ok;
  }
  DirkStages stages;
  int pressedAtStart = 0;
  bool contactChanged = false;
  for (int s = 0; s < t.stages; ++s) {
    const bool ok = SolveDirkStage(run, t, s, stages);
    Merge(total, run.stats(), s == 0);
    if (!ok) return false;
    if (s == 0) pressedAtStart = run.stats().numContactsAtStart;
    contactChanged = contactChanged || run.stats().numContactsAtStart != pressedAtStart ||
                     run.stats().numContacts != pressedAtStart;
  }
  if (contactChanged) return run.RetakeByBackwardEuler(total);
  CombineDirkStages(run, t, stages);
  return true;
}

}  // namespace

void PhysicsWorld::Step(double dt, Error& error) {
  if (!std::isfinite(dt) || !(dt > 0.0) || !std::isfinite(1.0 / dt)) {
    KELVO_SET_ERROR(error, "The time step must be positive and finite.");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  // A step whose last step ran only small loops runs on this thread alone (solver::kMinSharedStepChunks): the
  // loops are cut the same, so the results are the same bits.
  std::optional<detail::SerialScope> alone;
  if (_largestStepLoop < solver::kMinSharedStepChunks) alone.emplace();
  solver::LoopSizes::Take();
  // The higher-order methods combine articulated bodies' joint velocities, which their stages then
  // take as state: the links' inertia in joint space.
  const bool jointSpace = _settings.integrationMethod != IntegrationMethod::BACKWARD_EULER;
  // (the states' storage is kept from one step to the next: PhysicsWorld::_stepStates)
  if (!_stepStates) _stepStates = std::make_shared<std::vector<State>>();
  std::vector<State>& initial = *static_cast<std::vector<State>*>(_stepStates.get());
  initial.resize(_bodies.size());
  // (the stage's closure is held by reference, so that the run's function allocates nothing for it; the
  // kinds without slots take no part: a world of rigid bodies alone allocates none of them)
  const auto solveStage = [this, &error, jointSpace](double h) {
    return SolveImplicitStage(h, h, error, nullptr, jointSpace);
  };
  StepRun run{_bodies, initial, dt, std::ref(solveStage), [this]() -> const StepStatistics& { return _stats; }, {}};
  solver::ForEachIndex(run.Size(), kBodyChunk, [&](size_t i) {
    if (run.Dynamic(i)) run.initial[i] = run.Current(i);
  });
  std::vector<std::unique_ptr<BodyStates>> kinds = _store->KindStates(true);
  run.kinds.reserve(kinds.size());
  for (auto& states : kinds) run.kinds.emplace_back(std::move(states));

  // Multistep methods need their previous states taken with this time step.
  const IntegrationMethod method = _settings.integrationMethod;
  const bool multistep = method == IntegrationMethod::BDF2 || method == IntegrationMethod::BDF3;
  const uint32_t needed = method == IntegrationMethod::BDF3 ? 2 : 1;
  bool historyReady = multistep && _lastTimeStep == dt;
  for (size_t i = 0; historyReady && i < run.Size(); ++i) {
    if (run.Dynamic(i) && _bodies[i].numPast < needed) historyReady = false;
  }
  for (const KindRun& kind : run.kinds) historyReady = historyReady && kind.HistoryReady(needed);

  // Multistep methods start with DIRK33, whose order is at least theirs.
  StepStatistics total;
  const bool ok = multistep && historyReady
                      ? StepMultistep(run, method, needed, total)
                      : StepRungeKutta(run, multistep ? IntegrationMethod::DIRK33 : method, total);
  _stats = total;
  if (!ok) {
    run.LoadInitial();
    return;
  }
  // Keep the states this step started from for the multistep methods.
  solver::ForEachIndex(run.Size(), kBodyChunk, [&](size_t i) {
    Body& b = _bodies[i];
    if (!b.IsDynamic()) return;
    b.numPast = _lastTimeStep == dt ? std::min<uint32_t>(b.numPast + 1, 2) : 1;
    b.past[1] = b.past[0];
    b.past[0] = Body::Past{run.initial[i].x, run.initial[i].q, run.initial[i].v, run.initial[i].w};
  });
  for (KindRun& kind : run.kinds) kind.KeepHistory(multistep, _lastTimeStep == dt);
  _lastTimeStep = dt;
  _totalTime += dt;
  _largestStepLoop = solver::LoopSizes::Take();
  _stats.stepSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kelvo::physics
