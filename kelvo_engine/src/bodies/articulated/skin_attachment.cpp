/*
 * Evaluates the springs between nodes and their blended link targets: energy, gradient and Hessian
 * for the solve, and the pull on each link as a list of forces. Both passes rebuild a body's joint
 * states and link frames from its term's start and the current joint deltas, then reuse them for
 * the following ties of that body. They therefore rely on the grouping the constructor sets up.
 */
#include "bodies/articulated/skin_attachment.h"

#include "bodies/articulated/articulated_drives.h"
#include "energies/rigid_coordinates.h"

#include <algorithm>

namespace kelvo::energies {

using Eigen::MatrixXd;
using solver::Vec3;

// Without Jp, J is never read and may be null; with Jp, J must hold a Jacobian for each link the
// tie follows.
Vec3 SkinTarget(const SkinTerm& s, const std::vector<bodies::LinkFrame>& frames, const std::vector<bodies::MatX>* J,
                MatrixXd* Jp) {
  Vec3 p = Vec3::Zero();
  MatrixXd A;
  bool first = true;
  for (const SkinInfluence& i : s.influences) {
    const bodies::LinkFrame& f = frames[size_t(i.link)];
    if (Jp == nullptr) {
      p += i.weight * (f.p + f.R * i.local);
      continue;
    }
    p += i.weight * physics::LinkPoint(f, i.local, (*J)[size_t(i.link)], &A);
    // The first influence assigns, which gives Jp its size and drops what an earlier tie left in
    // it; the later ones add.
    if (first) {
      *Jp = i.weight * A;
      first = false;
    } else {
      *Jp += i.weight * A;
    }
  }
  return p;
}

// Bodies in a stage start at different offsets, so sorting by offset makes the ties of one body
// adjacent.
SkinAttachments::SkinAttachments(std::vector<SkinTerm> terms) : _terms(std::move(terms)) {
  std::stable_sort(_terms.begin(), _terms.end(),
                   [](const SkinTerm& a, const SkinTerm& b) { return a.term->offset < b.term->offset; });
}

void SkinAttachments::Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const {
  const bool derivatives = out.WantsGradient() || out.WantsHessian();
  const ArticulatedTerm* current = nullptr;
  std::vector<bodies::JointState> states;
  std::vector<bodies::LinkFrame> frames;
  std::vector<bodies::MatX> J;
  MatrixXd Jp;
  for (const SkinTerm& s : _terms) {
    const ArticulatedTerm& t = *s.term;
    const physics::ArticulatedBody& body = *t.body;
    // Ties of bodies A, A, B cost two kinematics passes, not three.
    if (&t != current) {
      current = &t;
      body.model.Advance(t.start, u.data() + t.offset, states);
      body.model.Forward(body.rootR, body.rootP, states, frames);
      if (derivatives) {
        body.model.Jacobians(body.rootR, body.rootP, states, frames, J);
        body.model.ChainDelta(u.data() + t.offset, J);
      }
    }
    const Vec3 p = SkinTarget(s, frames, derivatives ? &J : nullptr, derivatives ? &Jp : nullptr);
    const RigidPose& node = poses[size_t(s.nodePose)];
    const Vec3 r = node.x - p;
    const double k = s.stiffness;
    out.energy += 0.5 * k * r.squaredNorm();
    // With no influences SkinTarget leaves Jp untouched, so it may still belong to the previous
    // tie.
    if (!derivatives || s.influences.empty()) continue;
    const int n = int(Jp.cols());
    const int o = node.offset;  // −1 for a held node
    if (out.WantsGradient()) {
      solver::Vec6 g = solver::Vec6::Zero();
      g.head<3>() = k * r;
      out.AddGradientEntries(o, g, 3);
      // The minus comes from r = x − p: with k = 100, r = (0.01, 0, 0) and a Jp column (0.5, 0,
      // 0), that joint entry is −0.5.
      const Eigen::VectorXd gl = -k * (Jp.transpose() * r);
      // Entries go out in blocks of at most six: 14 DoFs give 6, 6 and 2.
      for (int i = 0; i < n; i += 6) {
        const int m = std::min(6, n - i);
        solver::Vec6 part = solver::Vec6::Zero();
        part.head(m) = gl.segment(i, m);
        out.AddGradientEntries(t.offset + i, part, m);
      }
    }
    if (out.WantsHessian()) {
      // A held node has no rows, so only the joint block below remains.
      if (o >= 0) {
        for (int a = 0; a < 3; ++a) out.AddEntry(o + a, o + a, k);
        for (int a = 0; a < 3; ++a) {
          for (int c = 0; c < n; ++c) {
            out.AddEntry(o + a, t.offset + c, -k * Jp(a, c));
            out.AddEntry(t.offset + c, o + a, -k * Jp(a, c));
          }
        }
      }
      const MatrixXd Hl = k * (Jp.transpose() * Jp);
      for (int a = 0; a < n; ++a) {
        for (int c = 0; c < n; ++c) out.AddEntry(t.offset + a, t.offset + c, Hl(a, c));
      }
    }
  }
}

void SkinAttachments::AddLinkForces(const Vector& u, const std::vector<RigidPose>& poses,
                                    std::vector<LinkForce>& out) const {
  const ArticulatedTerm* current = nullptr;
  std::vector<bodies::JointState> states;
  std::vector<bodies::LinkFrame> frames;
  for (const SkinTerm& s : _terms) {
    const ArticulatedTerm& t = *s.term;
    if (&t != current) {
      current = &t;
      t.body->model.Advance(t.start, u.data() + t.offset, states);
      t.body->model.Forward(t.body->rootR, t.body->rootP, states, frames);
    }
    // The spring's pull on its target, shared among the links by their weights.
    const Vec3 r = poses[size_t(s.nodePose)].x - SkinTarget(s, frames, nullptr, nullptr);
    // For k = 100, r = 0.02 along x and weights 0.75 and 0.25, the links get 1.5 and 0.5.
    for (const SkinInfluence& i : s.influences) out.push_back(LinkForce{t.body->slot, i.link, i.weight * s.stiffness * r});
  }
}

}  // namespace kelvo::energies
