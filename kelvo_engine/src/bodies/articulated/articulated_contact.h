// Contacts of articulated links, through the contact energy: link samples against rigid colliders
// and against other links, and the samples of rigid bodies, soft nodes and other links against
// link shapes; and the contact samples of skins (bodies/articulated/articulated_body.h) against rigid
// colliders and other bodies' links. Link and skin samples against the surfaces of soft bodies, and the
// nodes of point-cloud links against the segments and triangles of rods and shells, go through the
// soft-surface term (energies/soft_contact.h), their poses being the extended ones. Each link in such a pair gets a 6-DoF pose in an extended
// space after the solve's own coordinates (its centre-of-mass displacement and the rotation
// increment of its shape frame over the stage), each skin sample a 3-DoF point pose (its
// displacement); the contact terms are assembled there and carried to the joint deltas by the
// Jacobians A = [J_lin; Jr(dθ)⁻¹ Rᵀ J_ang] of a link (R the shape frame) and
// A = sum_k w_k (J_lin,k - [R_k r_k]x J_ang,k) of a skin sample (its links' point Jacobians blended
// by its weights), so that the point Jacobians are those of forward kinematics and a skin sample's
// force reaches each of its links by its weight.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "bodies/articulated/articulated_energy.h"
#include "energies/contact.h"
#include "energies/soft_contact.h"

namespace kelvo::energies {

class ArticulatedLinkContacts final : public Energy {
 public:
  // A link in a contact pair: its body's term (null for a welded body, whose links do not move:
  // their poses are fixed at `frame`), its link index and the rotation from its link frame to its
  // shape frame (the frame of its extended pose).
  // A skin sample instead of a link when `skinSample` >= 0 (`frame.com`: a welded body's sample's place).
  struct Link {
    const ArticulatedTerm* term = nullptr;
    const physics::ArticulatedBody* body = nullptr;
    int link = 0;
    solver::Mat3d shapeR = solver::Mat3d::Identity();
    bodies::LinkFrame frame;  // of a welded body's link
    int skinSample = -1;
    int Width() const { return skinSample >= 0 ? 3 : 6; }
  };
  // The contacts name links (and skin samples) by `numPoses + index into links` and other bodies by their index among
  // the solve's poses; `numDofs` is the solve's size. `outside` holds the contacts that act on a
  // link from outside its body, `self` those between links of one body.
  // `surface` (may be null) holds the link and skin samples against soft surfaces (and point-cloud links'
  // nodes against rod and shell items).
  ArticulatedLinkContacts(std::vector<Link> links, std::unique_ptr<Contacts> outside, std::unique_ptr<Contacts> self,
                          std::unique_ptr<SoftSurfaceContacts> surface, size_t numPoses, int numDofs);
  struct Storage;  // (below)
  // `storage`: what an earlier energy handed back (TakeStorage), its vectors, matrices and assemblies
  // reused rather than allocated again; what they hold does not matter.
  ArticulatedLinkContacts(std::vector<Link> links, std::unique_ptr<Contacts> outside, std::unique_ptr<Contacts> self,
                          std::unique_ptr<SoftSurfaceContacts> surface, size_t numPoses, int numDofs,
                          Storage storage);
  // The energy's storage, for the next stage's energy (the energy is not evaluated after).
  Storage TakeStorage();

  // Fixes the contact's start-of-step state from the solve's poses at zero displacement.
  void Start(const std::vector<RigidPose>& poses);
  // The form (Assembly::Want) of the Hessian the solve will ask for first, where it asks for its first
  // gradient: that evaluation assembles the contacts' Hessian there too, from the same visit of each
  // term, and keeps it for then (0: none is expected).
  void ExpectHessian(int want) { _expectedHessian = want; }
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;
  // The forces of the contacts from outside the bodies on their links (those between links of one
  // body are joint-like internal forces of it).
  void AddLinkForces(const Vector& u, const std::vector<RigidPose>& poses, std::vector<LinkForce>& out) const override;
  // Refreshes the lagged normal forces at the links' poses of the latest evaluation.
  bool Lag(const std::vector<RigidPose>& poses) override;
  bool HasExactSaturation() const override {
    return _outside->HasExactSaturation() || _self->HasExactSaturation() || (_surface && _surface->HasExactSaturation());
  }
  // Conservative advancement of the samples along their straight paths from u to u + d.
  double MaxStepFraction(const Vector& u, const Vector& d, const std::vector<RigidPose>& from,
                         const std::vector<RigidPose>& to) const override;
  // The samples acting at u, as Contacts::Report gives them, with their sides (a link side named
  // by its body and link; a skin sample by the link it follows most).
  struct Side {
    int pose = -1;                 // the solve's pose, or -1 for a link
    const physics::ArticulatedBody* body = nullptr;  // a link's body
    int link = -1;
  };
  void Report(const Vector& u, const std::vector<RigidPose>& poses,
              const std::function<void(const Side& colliding, const Side& collider, const Contacts::Acting&)>& sink)
      const;
  // The link and skin samples acting on soft surfaces at u, as SoftSurfaceContacts::Report gives them,
  // with their link side.
  void ReportSurface(const Vector& u, const std::vector<RigidPose>& poses,
                     const std::function<void(const Side& colliding, const SoftSurfaceContactTerm&,
                                              const ContactPair& pair, const solver::Vec3& force)>& sink) const;
  size_t Size() const { return _outside->Size() + _self->Size() + (_surface ? _surface->Terms().size() : 0); }

 private:
  // The links' poses at `u` (of the solve's coordinates), the extended coordinates and, for the links
  // asked for (MakeA), each link's A over the columns `_columns` gives. The last two points asked for are
  // kept: a Newton iteration asks for its gradient and then its Hessian at one point, and the step
  // bound for the iterate it starts from.
  struct Kinematics {
    bool held = false;  // (false: none yet, whatever u holds)
    Vector u;
    uint64_t stamp = 0;  // (which computation made the poses: _lastLinkPoses' source)
    std::vector<RigidPose> links;
    Vector ue;  // the extended coordinates: u's (the solve's), then the links'
    // The solve's poses (as the last Extend at u was given them) followed by `links`, built by the first
    // Extend at u (`extendedPoses`: how many solve poses it holds; -1: not built).
    std::vector<RigidPose> extended;
    ptrdiff_t extendedPoses = -1;
    std::vector<uint8_t> hasA;  // per link, whether its A is made at u
    std::vector<Eigen::MatrixXd> A;
  };
  // (the kept point at u, made when it is not kept; a kept one is the last to go)
  Kinematics& LinksAt(const Vector& u) const;
  // The poses and extended coordinates at `u`, into `out`.
  void Compute(const Vector& u, Kinematics& out) const;
  // The A of the links flagged in `want` that `k` does not hold yet (only a link an acting contact reaches
  // reads its A). Not inline in its callers' AVX copies: it takes its own.
  [[gnu::noinline]] void MakeA(Kinematics& k, const std::vector<uint8_t>& want) const;
  // MakeA for the links of the body of term `t`.
  void ComputeA(const ArticulatedTerm& t, const std::vector<uint8_t>& want, Kinematics& out) const;
  // Flags the body's links whose Jacobians link k's A reads in `flags` (one per link of its body).
  void FlagJacobianLinks(size_t k, std::vector<uint8_t>& flags) const;
  // The kept point at `u` with its `extended` list: the solve's poses followed by the links' poses at `u`
  // (and its extended coordinates `ue`).
  Kinematics& Extend(const Vector& u, const std::vector<RigidPose>& poses) const;
  // The extended Hessian `ext` carried to the joint deltas by the links' A (made in `k` for the links it reaches).
  void AddHessian(const Assembly& ext, Kinematics& k, Assembly& out) const;
  // Keeps the links' poses at `k` as those of the latest evaluation (Lag's).
  void KeepLinkPoses(const Kinematics& k) const;
  // Keeps the links' forces in `ext` (an extended gradient of the outside contacts) as those at `u`.
  void KeepOutsideForces(const Vector& u, const Assembly& ext) const;
  Side SideOf(int index) const;

  std::vector<Link> _links;
  std::vector<int> _offsets;  // per link, its first extended coordinate
  std::vector<int> _entryAt;  // per extended coordinate past the solve's, its link
  // Per link, the coordinates of its body that move it (its joint's and its ancestors'; every one
  // of the body for a skin sample), ascending: its A is zero in the others and keeps only these.
  // (the lists its body's model keeps: none for a welded body's)
  std::vector<const std::vector<int>*> _columns;
  // Per link, whether its shape frame is its link frame (its turn is then the one its body's terms use).
  std::vector<uint8_t> _shapeIsLink;
  // Per link, its extended pose with what holds over the stage set (its offset, kind and start place and
  // rotation; a welded body's link or skin sample whole): each point's poses start from a copy.
  std::vector<RigidPose> _startPoses;
  // The body terms of the links, each once.
  std::vector<const ArticulatedTerm*> _linkTerms;
  mutable Kinematics _kept[2];
  mutable int _keptNext = 0;
  mutable uint64_t _stamps = 0;
  // The links asked for by MakeA's callers (a flag per link), and a body's links whose Jacobians they read.
  mutable std::vector<uint8_t> _wantA, _wantJacobians;
  // The extended poses, coordinates and assembly of Add and MaxStepFraction, kept from one evaluation to the next with
  // their storage.
  struct Scratch {
    std::vector<RigidPose> extended;
    Vector uTo, de;
    Assembly ext;
  };
  mutable Scratch _scratch;
  // The contacts' Hessian (extended) at the solve's coordinates `_keptHessianAt`, kept by the evaluation that
  // expected it (valid while `_hessianKept`).
  mutable int _expectedHessian = 0;
  mutable Assembly _keptHessian;
  mutable Vector _keptHessianAt;
  mutable bool _hessianKept = false;
  // The forces of the outside contacts on the links (per link, its first three extended coordinates' gradient,
  // negated) as the last evaluation with a gradient summed them before the contacts between links of one body,
  // at the solve's coordinates `_outsideAt`, with the contacts' lag since (valid while `_outsideKept`): the solve
  // ends where it evaluated last, and AddLinkForces there takes them instead of evaluating the contacts again.
  mutable std::vector<solver::Vec3> _outsideForces;
  mutable Vector _outsideAt;
  mutable bool _outsideKept = false;
  std::unique_ptr<Contacts> _outside, _self;
  std::unique_ptr<SoftSurfaceContacts> _surface;  // (null: none)
  size_t _numPoses;
  int _numDofs;
  mutable std::vector<RigidPose> _lastLinkPoses;
  mutable uint64_t _lastLinkStamp = 0;  // (the kept point's stamp they were copied from; 0: none)
  // Add's scratch: the gradient over the solve's coordinates, a link's part of it (as long as its columns).
  mutable Vector _gradient;
  mutable std::vector<double> _moved;

 public:
  // What TakeStorage hands on (declared here, after the private types it holds).
  struct Storage {
    std::vector<int> offsets, entryAt;
    std::vector<const std::vector<int>*> columns;
    std::vector<uint8_t> shapeIsLink;
    std::vector<RigidPose> startPoses, lastLinkPoses;
    std::vector<const ArticulatedTerm*> linkTerms;
    std::vector<uint8_t> wantA, wantJacobians;
    Kinematics kept[2];
    Scratch scratch;
    Assembly keptHessian;
    Vector keptHessianAt, outsideAt;
    std::vector<solver::Vec3> outsideForces;
    Vector gradient;
    std::vector<double> moved;
  };

 private:
  // Calls f(member, its place in `storage`) for each member the storage hands from one energy to the next: the
  // one list both ways (the constructor takes them, TakeStorage hands them on).
  template <class F>
  void PairStored(Storage& storage, F f) {
    f(_offsets, storage.offsets);
    f(_entryAt, storage.entryAt);
    f(_columns, storage.columns);
    f(_shapeIsLink, storage.shapeIsLink);
    f(_startPoses, storage.startPoses);
    f(_lastLinkPoses, storage.lastLinkPoses);
    f(_linkTerms, storage.linkTerms);
    f(_wantA, storage.wantA);
    f(_wantJacobians, storage.wantJacobians);
    f(_kept[0], storage.kept[0]);
    f(_kept[1], storage.kept[1]);
    f(_scratch, storage.scratch);
    f(_keptHessian, storage.keptHessian);
    f(_keptHessianAt, storage.keptHessianAt);
    f(_outsideAt, storage.outsideAt);
    f(_outsideForces, storage.outsideForces);
    f(_gradient, storage.gradient);
    f(_moved, storage.moved);
  }
};

}  // namespace kelvo::energies
