/*
 * Adds the inertia, gravity, damping, external force and elastic terms of rods and shells to an
 * assembly's energy, gradient and Hessian. The constructor fixes where each body's node blocks go
 * and, for bodies with stiffness damping, stores each stencil's Hessian at the start of the stage.
 * Add then walks the same stencils in the same order, elastic ones first and triangle bending
 * after, because it finds the stored Hessians and block slots by running counters. Blocks between
 * nodes gather in a buffer per body and are handed over at its end, while twists go in as single
 * entries. Add writes to mutable buffers, so one object serves one call at a time.
 */
#include "bodies/rod_shell/rod_shell_energy.h"

#include <algorithm>
#include <array>

#include "bodies/rod_shell/rod_shell_derivatives.h"

namespace kelvo::energies {

namespace {

using physics::RodShellBody;
using stencils::StencilDerivatives;
using stencils::StencilOrder;

// A stencil's coordinates: their solve indices (-1 when fixed), values now and at the start.
template <size_t N>
struct Stencil {
  std::array<int, N> dofs;
  std::array<double, N> now;
  std::array<double, N> start;
};

// Writes node n (none when negative) into slot `slot` of a stencil.
template <size_t N>
void FillNode(const RodShellBodyTerm& term, const std::vector<RigidPose>& poses, Stencil<N>& s, int slot, int32_t n) {
  for (int k = 0; k < 3; ++k) {
    const size_t i = size_t(3 * slot + k);
    // A missing node, such as the one across a boundary edge, still fills its slot, so the
    // stencil's size and layout stay fixed.
    if (n < 0) {
      s.dofs[i] = -1;
      s.now[i] = s.start[i] = 0.0;
      continue;
    }
    const RigidPose& p = poses[size_t(term.firstPose + n)];
    // A fixed node loses its indices but keeps its position, so it still shapes the energy felt by
    // its free neighbours.
    s.dofs[i] = p.offset >= 0 ? p.offset + k : -1;
    s.now[i] = p.x[k];
    s.start[i] = p.x0[k];
  }
}

// Calls visit(stencil, evaluate) for every elastic stencil of the body, in a fixed order;
// evaluate(q, order, out) writes the stencil's derivatives at its N coordinates q.
// `frames` carries a joint's element frames to the next joint.
template <typename Visitor>
void VisitStencils(const RodShellBodyTerm& term, const std::vector<RigidPose>& poses, const Vector* u,
                   stencils::RodFrameCarry& frames, Visitor&& visit) {
  const RodShellBody& b = *term.body;
  auto node = [&](auto& s, int slot, int32_t n) { FillNode(term, poses, s, slot, n); };
  auto twist = [&](auto& s, size_t slot, int32_t element) {
    const int o = term.twistOffsets[size_t(element)];  // -1: held at zero
    s.dofs[slot] = o;
    // Twists are measured from the start of the stage, so zero is right both for a held twist and
    // for a walk without u, which describes the start or only needs the indices.
    s.now[slot] = u != nullptr && o >= 0 ? (*u)[o] : 0.0;
    s.start[slot] = 0.0;
  };
  for (const physics::RodStretchTerm& t : b.stretches) {
    Stencil<6> s;
    node(s, 0, t.nodes[0]);
    node(s, 1, t.nodes[1]);
    visit(s, [&](const double* q, StencilOrder order, StencilDerivatives<6>& out) {
      stencils::RodStretchDerivatives(q, t.restLength, b.axialStiffness, order, out);
    });
  }
  for (const physics::RodJointTerm& j : b.joints) {
    // Three nodes with 3 coordinates each fill slots 0 to 8, and the twists of the two adjoining
    // elements take 9 and 10. NodeSlots relies on the nodes coming first.
    Stencil<11> s;
    for (int k = 0; k < 3; ++k) node(s, k, j.nodes[k]);
    twist(s, 9, j.elements[0]);
    twist(s, 10, j.elements[1]);
    const stencils::RodElementStart& a = term.starts[size_t(j.elements[0])];
    const stencils::RodElementStart& c = term.starts[size_t(j.elements[1])];
    visit(s, [&](const double* q, StencilOrder order, StencilDerivatives<11>& out) {
      stencils::RodJointDerivatives(q, a, c, j.coefficients, order, out, &frames);
    });
  }
  // Only the membrane part is visited here. Bending spans 18 coordinates and is measured by
  // MeasureBending, so callers go over the triangles again for it.
  for (const physics::ShellTriangleTerm& t : b.triangles) {
    Stencil<9> s;
    for (int k = 0; k < 3; ++k) node(s, k, t.nodes[k]);
    visit(s, [&](const double* q, StencilOrder order, StencilDerivatives<9>& out) {
      stencils::ShellMembraneDerivatives(q, t.restInverse, t.area, b.membraneLambda, b.membraneMu, order, out);
    });
  }
}

// A shell triangle's bending: the dihedral angle changes Δθ of its three edges and their
// gradients J (3 x 18) over its nodes and the three opposite ones (boundary edges: zero rows).
// The energy is ½ Δθᵀ Q Δθ, its gradient Jᵀ Q Δθ and its Hessian the Gauss-Newton Jᵀ Q J,
// positive semi-definite by construction; the dropped Σ (QΔθ)_i ∇²θ_i vanishes with the bending.
struct Bending {
  Stencil<18> s;
  Eigen::Vector3d delta = Eigen::Vector3d::Zero();
  Eigen::Matrix<double, 3, 18> jacobian = Eigen::Matrix<double, 3, 18>::Zero();
};

// Measures the angles at the start positions or the current ones, as `start` says; the stencil
// returned carries both sets of values and the same indices either way.
Bending MeasureBending(const RodShellBodyTerm& term, const std::vector<RigidPose>& poses,
                       const physics::ShellTriangleTerm& t, bool start) {
  Bending b;
  for (int k = 0; k < 3; ++k) {
    FillNode(term, poses, b.s, k, t.nodes[k]);
    FillNode(term, poses, b.s, 3 + k, t.opposite[k]);
  }
  const std::array<double, 18>& x = start ? b.s.start : b.s.now;
  for (int i = 0; i < 3; ++i) {
    // On a boundary edge the angle change and its row of J stay zero, so the edge adds nothing.
    if (t.opposite[i] < 0) continue;
    // Edge i lies opposite corner i. For i = 1 the edge runs between slots 2 and 0, with corner 1
    // on this side and slot 4 on the other, so the four gradient parts land in columns 6, 0, 3 and
    // 12 onwards.
    const int slots[4] = {(i + 1) % 3, (i + 2) % 3, i, 3 + i};
    Eigen::Vector3d p[4];
    for (int a = 0; a < 4; ++a) p[a] = Eigen::Vector3d::Map(&x[size_t(3 * slots[a])]);
    Eigen::Matrix<double, 12, 1> gradient;
    b.delta[i] = stencils::DihedralAngleGradient(p[0], p[1], p[2], p[3], gradient) - t.restAngles[i];
    for (int a = 0; a < 4; ++a) b.jacobian.block<1, 3>(i, 3 * slots[a]) = gradient.segment<3>(3 * a).transpose();
  }
  return b;
}

// Calls visit(stencil) for every stencil of the body with a Hessian, in the order Add evaluates them:
// the elastic ones, then each triangle's bending.
template <typename Visitor>
void VisitAllStencils(const RodShellBodyTerm& term, const std::vector<RigidPose>& poses, Visitor&& visit) {
  stencils::RodFrameCarry frames;
  // The visitors here read only the indices and never evaluate, so a null u and a throwaway frame
  // carry are enough.
  VisitStencils(term, poses, nullptr, frames, [&](const auto& s, auto&&) { visit(s); });
  for (const physics::ShellTriangleTerm& t : term.body->triangles) {
    Stencil<18> s;
    for (int k = 0; k < 3; ++k) {
      FillNode(term, poses, s, k, t.nodes[k]);
      FillNode(term, poses, s, 3 + k, t.opposite[k]);
    }
    visit(s);
  }
}

// A stencil's first N / 3 slots are nodes (the rest, a joint's twists).
template <size_t N>
constexpr int NodeSlots() {
  // Integer division drops the twists: 11 coordinates give 3 nodes, while 6, 9 and 18 give 2, 3
  // and 6.
  return int(N / 3);
}

// Numbers the free nodes from 0, collects each pair that shares a stencil, and sorts the pairs
// into a compressed row layout. A second walk then records the block of every node pair of every
// stencil, in the order Add will need them.
RodShellNodePattern MakeNodePattern(const RodShellBodyTerm& term, const std::vector<RigidPose>& poses) {
  RodShellNodePattern p;
  for (int32_t n = 0; n < term.body->NumNodes(); ++n) {
    const int o = poses[size_t(term.firstPose + n)].offset;
    if (o < 0) continue;
    if (p.firstOffset < 0) p.firstOffset = o;
    // Free nodes whose coordinates are not consecutive in node order make no pattern: their blocks
    // go in as entries.
    if (o != p.firstOffset + 3 * p.numFree) return RodShellNodePattern{};
    ++p.numFree;
  }
  // With a first offset of 6, coordinate 12 belongs to free node 2. The callers pass a node's
  // first coordinate, since its three are free or fixed together.
  auto freeNode = [&](int dof) { return dof < 0 ? -1 : (dof - p.firstOffset) / 3; };
  std::vector<std::pair<int32_t, int32_t>> pairs;
  // Every free node gets a diagonal block even if no stencil touches it, because Add puts its
  // inertia there.
  for (int32_t i = 0; i < p.numFree; ++i) pairs.emplace_back(i, i);
  VisitAllStencils(term, poses, [&](const auto& s) {
    constexpr int nodes = NodeSlots<std::tuple_size<std::decay_t<decltype(s.dofs)>>::value>();
    for (int a = 0; a < nodes; ++a) {
      for (int b = 0; b < nodes; ++b) {
        const int fa = freeNode(s.dofs[size_t(3 * a)]), fb = freeNode(s.dofs[size_t(3 * b)]);
        if (fa >= 0 && fb >= 0) pairs.emplace_back(fa, fb);
      }
    }
  });
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  p.rowStart.assign(size_t(p.numFree) + 1, 0);
  for (const auto& [row, column] : pairs) {
    // Counts go one place further on, so the running sum turns them into row starts. Two nodes
    // coupled both ways give counts 0, 2, 2, then starts 0, 2, 4 with columns 0, 1, 0, 1, and
    // block(1, 0) is 2.
    ++p.rowStart[size_t(row) + 1];
    p.columns.push_back(column);
  }
  for (int32_t i = 0; i < p.numFree; ++i) p.rowStart[size_t(i) + 1] += p.rowStart[size_t(i)];
  auto block = [&](int32_t row, int32_t column) {
    const auto begin = p.columns.begin() + p.rowStart[size_t(row)], end = p.columns.begin() + p.rowStart[size_t(row) + 1];
    // The search needs sorted columns within the row, which the pair sort provides, and finds an
    // exact match because only collected pairs are looked up.
    return int32_t(std::lower_bound(begin, end, column) - p.columns.begin());
  };
  for (int32_t i = 0; i < p.numFree; ++i) p.diagonal.push_back(block(i, i));
  VisitAllStencils(term, poses, [&](const auto& s) {
    constexpr int nodes = NodeSlots<std::tuple_size<std::decay_t<decltype(s.dofs)>>::value>();
    for (int a = 0; a < nodes; ++a) {
      for (int b = 0; b < nodes; ++b) {
        const int fa = freeNode(s.dofs[size_t(3 * a)]), fb = freeNode(s.dofs[size_t(3 * b)]);
        // Pairs with a fixed node still take a place, as -1, so that Add can step through the
        // slots without knowing which nodes are free.
        p.slots.push_back(fa >= 0 && fb >= 0 ? block(fa, fb) : -1);
      }
    }
  });
  return p;
}

// The body's pattern for these poses: the one of its last stage when every node has the offset it
// had then, else a new one (kept by the body for the next stage).
std::shared_ptr<const RodShellNodePattern> NodePatternOf(const RodShellBodyTerm& term, const std::vector<RigidPose>& poses) {
  const RodShellBody& body = *term.body;
  std::vector<int>& offsets = body.nodePatternOffsets;
  // The size has to be compared before the resize below, which would make it match.
  bool same = body.nodePattern != nullptr && offsets.size() == size_t(body.NumNodes());
  offsets.resize(size_t(body.NumNodes()));
  for (int32_t n = 0; n < body.NumNodes(); ++n) {
    const int o = poses[size_t(term.firstPose + n)].offset;
    // The old offset is read before it is replaced. The loop goes on after a mismatch, so the full
    // set of new offsets is stored for the next comparison. Only offsets are compared, so reuse
    // presumes that the body's stencils are the same as when the pattern was made.
    same = same && offsets[size_t(n)] == o;
    offsets[size_t(n)] = o;
  }
  if (!same) body.nodePattern = std::make_shared<const RodShellNodePattern>(MakeNodePattern(term, poses));
  return body.nodePattern;
}

}  // namespace

RodShellEnergy::RodShellEnergy(std::vector<RodShellBodyTerm> terms, double h, const std::vector<RigidPose>& poses)
    : _terms(std::move(terms)), _h(h) {
  _startHessians.resize(_terms.size());
  for (const RodShellBodyTerm& term : _terms) _patterns.push_back(NodePatternOf(term, poses));
  _blockValues.resize(_terms.size());
  for (size_t i = 0; i < _terms.size(); ++i) {
    // A body without stiffness damping keeps an empty list, which Add takes as a damping factor of
    // zero.
    if (_terms[i].body->stiffnessDamping == 0.0) continue;
    std::vector<RigidPose> start = poses;
    for (RigidPose& p : start) p.SetFixed();
    VisitStencils(_terms[i], start, nullptr, _frames, [&](const auto& s, auto&& evaluate) {
      constexpr int N = int(std::tuple_size<std::decay_t<decltype(s.dofs)>>::value);
      StencilDerivatives<N> d;
      // The projected Hessian keeps the quadratic damping energy from going negative for any
      // displacement.
      evaluate(s.now.data(), StencilOrder::kProjectedHessian, d);
      _startHessians[i].push_back(d.hessian);
    });
    // Bending comes after all elastic stencils, matching the order in which Add advances its
    // index.
    for (const physics::ShellTriangleTerm& t : _terms[i].body->triangles) {
      const Bending b = MeasureBending(_terms[i], poses, t, true);
      _startHessians[i].push_back(b.jacobian.transpose() * t.bending * b.jacobian);
    }
  }
}

void RodShellEnergy::Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const {
  const double h = _h;
  for (size_t ti = 0; ti < _terms.size(); ++ti) {
    const RodShellBodyTerm& term = _terms[ti];
    const RodShellBody& body = *term.body;
    const double alpha = body.massDamping;
    const RodShellNodePattern& pattern = *_patterns[ti];
    std::vector<double>& values = _blockValues[ti];
    // Blocks are accumulated with +=, so they must start from zero on every call; each takes 9
    // doubles.
    if (out.WantsHessian()) values.assign(9 * pattern.columns.size(), 0.0);
    // Per coordinate: inertia, gravity and mass damping of a node (3) or a twist (1).
    auto addInertia = [&](int o, int n, const solver::Vec3& d, const solver::Vec3& v, double m, const solver::Vec3& g) {
      // The departure from coasting at the start velocity: it is zero when the coordinate moves by
      // exactly h * v, and the inertia energy grows with its square.
      const solver::Vec3 r = d - h * v;
      out.energy += 0.5 * m / (h * h) * r.head(n).squaredNorm() + 0.5 * alpha * m / h * d.head(n).squaredNorm() -
                    m * g.head(n).dot(d.head(n));
      if (out.WantsGradient()) {
        solver::Vec6 grad = solver::Vec6::Zero();
        grad.head(n) = m / (h * h) * r.head(n) + alpha * m / h * d.head(n) - m * g.head(n);
        out.AddGradientEntries(o, grad, n);
      }
      if (out.WantsHessian() && n == 3 && pattern.numFree > 0) {
        double* block = &values[9 * size_t(pattern.diagonal[size_t((o - pattern.firstOffset) / 3)])];
        // Steps of 4 hit entries 0, 4 and 8, the diagonal of a 3 x 3 block. With m = 2, h = 0.1
        // and alpha = 0.5, each gets 2 / 0.01 + 0.5 * 2 / 0.1 = 210.
        for (int k = 0; k < 3; ++k) block[4 * k] += m / (h * h) + alpha * m / h;
      } else if (out.WantsHessian()) {
        // Twists always come here, and nodes too when the body has no pattern.
        for (int k = 0; k < n; ++k) out.AddEntry(o + k, o + k, m / (h * h) + alpha * m / h);
      }
    };
    const solver::Vec3 gravity = body.hasGravity ? term.gravity : solver::Vec3::Zero();
    // External forces on the DoFs (bodies/rod_shell/rod_shell_body.h): -f . d on a node, -tau theta on a twist.
    const std::vector<double>& external = body.externalForces;
    const int stride = body.DofsPerNode();
    // The force is constant over the stage, so its energy is linear: it adds a gradient but no
    // Hessian.
    auto addForce = [&](int o, int n, const solver::Vec3& d, const double* f) {
      solver::Vec6 grad = solver::Vec6::Zero();
      for (int k = 0; k < n; ++k) {
        out.energy -= f[k] * d[k];
        grad[k] = -f[k];
      }
      if (out.WantsGradient()) out.AddGradientEntries(o, grad, n);
    };
    for (int32_t n = 0; n < body.NumNodes(); ++n) {
      const RigidPose& p = poses[size_t(term.firstPose + n)];
      if (p.offset < 0) continue;
      addInertia(p.offset, 3, p.x - p.x0, body.Node(body.velocities, n), body.nodeMass[size_t(n)], gravity);
      if (!external.empty()) addForce(p.offset, 3, p.x - p.x0, &external[size_t(stride * n)]);
    }
    for (size_t e = 0; e < term.twistOffsets.size(); ++e) {
      const int o = term.twistOffsets[e];
      if (o < 0) continue;
      // The twist travels in the first component, and head(1) ignores the two zeros. Its
      // coordinate starts at zero, so u[o] is already the change over the stage.
      addInertia(o, 1, solver::Vec3(u[o], 0.0, 0.0), solver::Vec3(body.twistRates[e], 0.0, 0.0), body.twistInertia[e],
                 solver::Vec3::Zero());
      const int32_t first = body.elements[2 * e];
      // The torque is stored with the element's first node, and only the element that node names
      // takes it, so it is not applied twice if several elements start there.
      if (!external.empty() && body.nodeElement[size_t(first)] == int32_t(e)) {
        addForce(o, 1, solver::Vec3(u[o], 0.0, 0.0), &external[4 * size_t(first) + 3]);
      }
    }

    // Elastic stencils and their stiffness damping.
    const std::vector<Eigen::MatrixXd>& start = _startHessians[ti];
    // Damping acts on the rate of change, hence the division by h: a coefficient of 0.01 and h =
    // 0.1 give beta = 0.1.
    const double beta = start.empty() ? 0.0 : body.stiffnessDamping / h;
    size_t index = 0;
    // This pointer moves on one place per node pair and index one per stencil. Both depend on the
    // stencils arriving in the constructor's order; a skipped or swapped one would pair the rest
    // with the wrong data.
    const int32_t* slot = pattern.slots.data();
    // Adds a stencil's energy, gradient g (read only when wanted) and Hessian *H (null when not wanted)
    // with its stiffness damping.
    auto add = [&](const auto& s, double value, const auto& g, const auto* H) {
      constexpr int N = int(std::tuple_size<std::decay_t<decltype(s.dofs)>>::value);
      // Pointers let an undamped stencil use the caller's matrices without copying them; damping
      // redirects them to the local sums.
      const Eigen::Matrix<double, N, 1>* gradientOf = &g;
      const Eigen::Matrix<double, N, N>* hessianOf = H;
      Eigen::Matrix<double, N, 1> damped;
      Eigen::Matrix<double, N, N> dampedHessian;
      if (beta > 0.0) {
        const Eigen::Matrix<double, N, N> k0 = start[index];
        Eigen::Matrix<double, N, 1> delta;
        for (int i = 0; i < N; ++i) delta[i] = s.now[size_t(i)] - s.start[size_t(i)];
        value += 0.5 * beta * delta.dot(k0 * delta);
        damped = g + beta * (k0 * delta);
        gradientOf = &damped;
        if (H != nullptr) {
          dampedHessian = *H + beta * k0;
          hessianOf = &dampedHessian;
        }
      }
      // Advanced for each stencil, whatever the assembly asked for.
      ++index;
      out.energy += value;
      const Eigen::Matrix<double, N, 1>& gradient = *gradientOf;
      for (int i = 0; i < N && out.WantsGradient(); ++i) {
        if (s.dofs[size_t(i)] < 0) continue;
        solver::Vec6 gi = solver::Vec6::Zero();
        gi[0] = gradient[i];
        out.AddGradientEntries(s.dofs[size_t(i)], gi, 1);
      }
      if (!out.WantsHessian()) return;
      const Eigen::Matrix<double, N, N>& hessian = *hessianOf;
      // Node pairs into their blocks, a twist's rows and columns as entries.
      constexpr int nodes = NodeSlots<size_t(N)>();
      for (int a = 0; a < nodes && pattern.numFree == 0; ++a) {
        for (int b = 0; b < nodes; ++b) {
          for (int i = 3 * a; i < 3 * a + 3; ++i) {
            for (int j = 3 * b; j < 3 * b + 3; ++j) out.AddEntry(s.dofs[size_t(i)], s.dofs[size_t(j)], hessian(i, j));
          }
        }
      }
      for (int a = 0; a < nodes && pattern.numFree > 0; ++a) {
        // The slot moves on in the loop header, so skipping a pair with a fixed node still keeps
        // the count in step.
        for (int b = 0; b < nodes; ++b, ++slot) {
          if (*slot < 0) continue;
          // The map is row-major to match the row-by-row layout of the block buffer, whatever the
          // order of the stencil's own Hessian.
          Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(&values[9 * size_t(*slot)]) +=
              hessian.template block<3, 3>(3 * a, 3 * b);
        }
      }
      for (int i = 0; i < N; ++i) {
        // Node rows start at the twist columns, since their node part is already in the blocks,
        // and twist rows run in full. A joint gives 9 * 2 + 2 * 11 = 40 entries; stencils without
        // twists give none.
        for (int j = i < 3 * nodes ? 3 * nodes : 0; j < N; ++j) out.AddEntry(s.dofs[size_t(i)], s.dofs[size_t(j)], hessian(i, j));
      }
    };
    VisitStencils(term, poses, &u, _frames, [&](const auto& s, auto&& evaluate) {
      constexpr int N = int(std::tuple_size<std::decay_t<decltype(s.dofs)>>::value);
      StencilDerivatives<N> d;
      if (out.WantsHessian()) {
        // A projecting assembly gets the Gauss-Newton form, others the exact Hessian where the
        // stencil has one.
        evaluate(s.now.data(), out.ProjectsHessian() ? StencilOrder::kGaussNewtonHessian : StencilOrder::kHessian, d);
        add(s, d.value, d.gradient, &d.hessian);
      } else if (out.WantsGradient()) {
        evaluate(s.now.data(), StencilOrder::kGradient, d);
        // The null pointer is cast to the Hessian's type, because add deduces its parameter from
        // it.
        add(s, d.value, d.gradient, decltype(&d.hessian)(nullptr));
      } else {
        evaluate(s.now.data(), StencilOrder::kValue, d);
        // With damping, add reads the gradient even when only the energy is wanted, so it must
        // hold defined numbers.
        d.gradient.setZero();
        add(s, d.value, d.gradient, decltype(&d.hessian)(nullptr));
      }
    });
    for (const physics::ShellTriangleTerm& t : body.triangles) {
      const Bending b = MeasureBending(term, poses, t, false);
      // Shared by the energy and the gradient. A change of 0.1 on one edge with a stiffness of 2
      // and no coupling gives 0.2 here and an energy of 0.5 * 0.1 * 0.2 = 0.01.
      const Eigen::Vector3d qd = t.bending * b.delta;
      const Eigen::Matrix<double, 18, 1> gradient = b.jacobian.transpose() * qd;
      if (out.WantsHessian()) {
        const Eigen::Matrix<double, 3, 18> qj = t.bending * b.jacobian;
        const Eigen::Matrix<double, 18, 18> H = b.jacobian.transpose().lazyProduct(qj);
        add(b.s, 0.5 * b.delta.dot(qd), gradient, &H);
      } else {
        add(b.s, 0.5 * b.delta.dot(qd), gradient, static_cast<const Eigen::Matrix<double, 18, 18>*>(nullptr));
      }
    }
    // Handed over only after every stencil of the body has been summed. The blocks are passed as
    // raw pointers into the pattern and this term's own buffer, which are members, so they outlive
    // the call and the next body does not overwrite them.
    if (out.WantsHessian() && pattern.numFree > 0) {
      out.AddNodeBlocks(solver::NodeBlocks{pattern.firstOffset, pattern.numFree, pattern.rowStart.data(),
                                           pattern.columns.data(), values.data()});
    }
  }
}

}  // namespace kelvo::energies
