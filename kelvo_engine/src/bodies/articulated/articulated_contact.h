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
  // The links' poses at `u` (of the solve's coordinates), their extended coordinates and (with
  // `jacobians`) each link's A over the columns `_columns` gives. The last two points asked for are
  // kept: a Newton iteration asks for its gradient and then its Hessian at one point, and the step
  // bound for the iterate it starts from.
  struct Kinematics {
    bool held = false;  // (false: none yet, whatever u holds)
    Vector u;
    bool jacobians = false;
    std::vector<RigidPose> links;
    Vector coordinates;  // the extended coordinates past the solve's
    std::vector<Eigen::MatrixXd> A;
  };
  const Kinematics& LinksAt(const Vector& u, bool jacobians) const;
  // (`posesKept`: `out` holds the poses and coordinates at `u` already; only the A are added)
  void Compute(const Vector& u, bool jacobians, bool posesKept, Kinematics& out) const;
  // The solve's poses followed by the links' poses at `u`, and the extended coordinates.
  const Kinematics& Extend(const Vector& u, const std::vector<RigidPose>& poses, std::vector<RigidPose>& extended,
                           Vector& ue, bool jacobians) const;
  // The extended Hessian `ext` carried to the joint deltas by the links' A.
  void AddHessian(const Assembly& ext, const std::vector<Eigen::MatrixXd>& A, Assembly& out) const;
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
  // Per body term, the links whose Jacobians its links' A read (a flag per link of the body).
  std::vector<std::pair<const ArticulatedTerm*, std::vector<uint8_t>>> _jacobianLinks;
  mutable Kinematics _kept[2];
  mutable int _keptNext = 0;
  // The extended poses, coordinates and assembly of Add and MaxStepFraction, kept from one evaluation to the next with
  // their storage.
  struct Scratch {
    std::vector<RigidPose> extended, to;
    Vector uTo, ue, ueTo, de;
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
    std::vector<std::pair<const ArticulatedTerm*, std::vector<uint8_t>>> jacobianLinks;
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
    f(_jacobianLinks, storage.jacobianLinks);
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
