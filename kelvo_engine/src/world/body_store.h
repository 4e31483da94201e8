#pragma once
// The one factory of the bodies: it makes the bodies of every kind (bodies/) from their descriptions
// and owns their slot lists. Whatever the world does with a body by its own class goes through here:
// the typed lookups, the stages' per-body links (node poses, articulated terms, constraint frame
// ends), the kinds' multistep states and their slots in a captured state. The rest of the world
// reaches them through world/body.h.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/slot_list.h"
#include "bodies/articulated/articulated_body.h"
#include "bodies/rod_shell/rod_shell_body.h"
#include "bodies/soft/soft_body.h"
#include "world/body.h"
#include "base/state_bytes.h"
#include "world/world.h"

namespace kelvo::bodies {
class SoftStage;
class RodShellStage;
class ArticulatedStage;
}  // namespace kelvo::bodies
namespace kelvo::energies {
struct ArticulatedTerm;
}

namespace kelvo::physics {

class BodyStore {
 public:
  BodyStore() { rigid.DeadBody(1).isStatic = true; }

  // The bodies by slot (a stage lays out a kind's list whole). The world reaches the rigid ones
  // directly (PhysicsWorld::_bodies): dead body 1 is a static one.
  RigidBodyList rigid;
  SlotList<SoftBody> soft;
  SlotList<ArticulatedBody> articulated;
  SlotList<RodShellBody> rodShell;

  // Makes a body from `desc` and places it in its kind's slot freed last, or a new slot; returns the
  // slot (with `error` set when nothing was made: kWorldBody for a rigid body, else 0) and whether it
  // took a freed one (`reused`: what still names the slot must let go of it).
  uint32_t CreateRigid(const RigidBodyDesc& desc, bool& reused, Error& error);
  uint32_t CreateSoft(const SoftBodyDesc& desc, bool& reused, Error& error);
  uint32_t CreateArticulated(const ArticulatedBodyDesc& desc, bool& reused, Error& error);
  uint32_t CreateRodShell(const RodShellBodyDesc& desc, bool& reused, Error& error);

  // The live body of a slot; else null with `error` set.
  SoftBody* FindSoft(uint32_t id, Error& error);
  const SoftBody* FindSoft(uint32_t id, Error& error) const;
  ArticulatedBody* FindArticulated(uint32_t id, Error& error);
  const ArticulatedBody* FindArticulated(uint32_t id, Error& error) const;
  RodShellBody* FindRodShell(uint32_t id, Error& error);
  const RodShellBody* FindRodShell(uint32_t id, Error& error) const;

  // The live body of slot k as the world reaches it, or null.
  SoftNodeBody* SoftAt(size_t k) { return LiveAt(soft, k); }
  const SoftNodeBody* SoftAt(size_t k) const { return LiveAt(soft, k); }
  Articulation* ArticulatedAt(size_t k) { return LiveAt(articulated, k); }
  const Articulation* ArticulatedAt(size_t k) const { return LiveAt(articulated, k); }
  RodShellNodeBody* RodShellAt(size_t k) { return LiveAt(rodShell, k); }
  const RodShellNodeBody* RodShellAt(size_t k) const { return LiveAt(rodShell, k); }

  // A contact side by its contact id (collision/contact_filter.h): the node body (soft body, rod or
  // shell) it names, or null (a rigid body, a link, the world, a slot with no live body); the live
  // rigid body of a slot (else null with `error` set); and whether it names a live body or link (else
  // false with `error` set).
  NodeBody* NodeBodyOf(uint32_t contactId);
  const NodeBody* NodeBodyOf(uint32_t contactId) const;
  const RigidBodyList::value_type* FindRigid(uint32_t id, Error& error) const;
  bool NamesLive(uint32_t contactId, Error& error) const;

  // ---- The sides of contact samples (world/world.h ContactSample) ----------------------------------
  // A side of sample `s` (the collider's when `collider`) as one number: its contact id, or past every
  // contact id a link's articulated slot and index (LinkSideKey gives a link's).
  static uint64_t SideKey(const ContactSample& s, bool collider);
  static uint64_t LinkSideKey(uint32_t articulated, int32_t link);
  // Names link `link` of the articulated body of slot `articulated` as a side of `s`.
  static void SetLinkSide(uint32_t articulated, int32_t link, bool collider, ContactSample& s);
  // The node body (soft body, rod or shell) a side key names, or null.
  const NodeBody* NodeBodyOfSide(uint64_t key) const;
  // Whether a side of `s` belongs to the body of slot `slot` of kind `kind`.
  static bool SideInSlot(const ContactSample& s, bool collider, PhysicsWorld::SlotKind kind, uint32_t slot);
  // Sets the velocities after the step of the points of both sides of every sample (the collider's point
  // is position - normal distance): a rigid body's material point (zero for a fixed one), a link's, or
  // node velocities weighted (the colliding node or the nodes its sample blends; the collider's surface
  // or element nodes).
  void SetSideVelocities(std::vector<ContactSample>& samples) const;
  // A rigid body's motion as a step left it, kept for the sides' velocities of its contact samples
  // when those are made later (moves: a dynamic body; a fixed one moves no point).
  struct RigidMotion {
    Real3 linearVelocity, angularVelocity, position;
    bool moves;
  };
  static RigidMotion MotionOf(const RigidBody& b) {
    return RigidMotion{b.linearVelocity, b.angularVelocity, b.position, b.IsDynamic()};
  }
  // The velocity of a side of `s` on a rigid body (its point as SetSideVelocities takes it), from the
  // bodies' motions by id.
  static Real3 RigidSideVelocity(const ContactSample& s, bool collider, const std::vector<RigidMotion>& motions);

  // The kinds as the integration methods combine them, in the order of their coordinates in a
  // captured history: soft bodies, rods and shells, articulated bodies. `withSlotsOnly`: only the kinds
  // that have slots (a step's; a captured history lists every kind).
  std::vector<std::unique_ptr<BodyStates>> KindStates(bool withSlotsOnly = false) const;
  std::unique_ptr<BodyStates> RodShellStates() const;

  // In a stage: the pose of node `node` of soft body `id` (-1 when the body is not in it); the term of
  // articulated body `id` (null likewise); the frame of a joint's or rod element's constraint end
  // at its body's current state, with the coordinates the stages give it (none: -1 coordinates),
  // null when its body is gone.
  int SoftNodePose(const bodies::SoftStage& stage, uint32_t id, int node) const;
  const energies::ArticulatedTerm* ArticulatedTerm(const bodies::ArticulatedStage& stage, uint32_t id) const;
  std::unique_ptr<energies::FrameEnd> MakeFrameEnd(const energies::ConstraintEnd& end,
                                                   const bodies::RodShellStage* rods,
                                                   const bodies::ArticulatedStage* articulated) const;

  // The bodies' slots in a captured state (world/world_state.cpp), each as its body writes it
  // (world/body.h CapturedBody), in two runs: the rigid bodies' right after the header, the other
  // kinds' after the springs and the multistep histories. Per run: the bytes it takes, writing it, and
  // reading and checking it against the bodies (nothing is written then); Apply then writes what
  // every run read (the buffer read must still be there).
  enum class SlotRun { kRigid, kOthers, kCount };
  struct ReadSlots;
  size_t StateBytes(SlotRun run) const;
  void Capture(SlotRun run, StateWriter& w) const;
  bool Read(SlotRun run, StateReader& r, ReadSlots& slots, Error& error);
  void Apply(const ReadSlots& slots, Error& error);

 private:
  // The boundary samples of a rigid body of `shape` with `sampling`: those made before while a body
  // holds them (bodies of one shape and sampling share them), else new ones.
  std::shared_ptr<const BoundarySamples> SharedBoundarySamples(const std::shared_ptr<const Shape>& shape,
                                                               const BoundarySampling& sampling);
  struct SamplesOfShape {
    std::weak_ptr<const Shape> shape;
    BoundarySampling sampling;
    std::weak_ptr<const BoundarySamples> samples;
  };
  std::unordered_map<const Shape*, std::vector<SamplesOfShape>> _samplesOfShapes;
  size_t _samplesOfShapesPruneAt = 64;  // the map's size at which entries of dead shapes are dropped

  // Calls `f` with every body of the kinds captured in `run`, in the order of their slots.
  template <typename Store, typename F>
  static void ForEachCaptured(Store& store, SlotRun run, F&& f);
  template <typename List>
  static auto LiveAt(List& list, size_t k) -> decltype(&list[0]) {
    return k < list.size() && list[k].alive ? &list[k] : nullptr;
  }
};

// Where each run of slots of a captured state begins (checked by Read; Apply reads them again).
struct BodyStore::ReadSlots {
  StateReader start[size_t(SlotRun::kCount)] = {StateReader{nullptr}, StateReader{nullptr}};
};

}  // namespace kelvo::physics
