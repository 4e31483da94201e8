// The factory and owner of the soft, articulated and rod or shell bodies (world/body_store.h).
#include "world/body_store.h"

#include <algorithm>
#include <cmath>

#include "bodies/articulated/articulated_constraint_end.h"
#include "bodies/articulated/articulated_stage.h"
#include "bodies/rod_shell/rod_constraint_end.h"
#include "bodies/rod_shell/rod_shell_stage.h"
#include "bodies/soft/soft_stage.h"
#include "energies/constraint.h"
#include "world/node_body_list.h"

namespace kelvo::physics {

// ---- Making and finding bodies ------------------------------------------------------------------

uint32_t BodyStore::CreateSoft(const SoftBodyDesc& desc, bool& reused, Error& error) {
  return node_bodies::CreateReusing(soft, desc, &MakeSoftBody, reused, error);
}

uint32_t BodyStore::CreateRodShell(const RodShellBodyDesc& desc, bool& reused, Error& error) {
  return node_bodies::CreateReusing(rodShell, desc, &MakeRodShellBody, reused, error);
}

uint32_t BodyStore::CreateArticulated(const ArticulatedBodyDesc& desc, bool& reused, Error& error) {
  reused = false;
  auto body = std::make_unique<ArticulatedBody>();
  if (!MakeArticulatedBody(desc, *body, error)) return 0;
  reused = articulated.NumFree() > 0;
  const auto id = uint32_t(articulated.Reuse(std::move(body)));
  articulated[id].slot = id;
  return id;
}

SoftBody* BodyStore::FindSoft(uint32_t id, Error& error) {
  return node_bodies::Find(soft, id, "The soft body index is out of range.", error);
}
const SoftBody* BodyStore::FindSoft(uint32_t id, Error& error) const {
  return node_bodies::Find(soft, id, "The soft body index is out of range.", error);
}
ArticulatedBody* BodyStore::FindArticulated(uint32_t id, Error& error) {
  return node_bodies::Find(articulated, id, "The articulated body index is out of range.", error);
}
const ArticulatedBody* BodyStore::FindArticulated(uint32_t id, Error& error) const {
  return node_bodies::Find(articulated, id, "The articulated body index is out of range.", error);
}
RodShellBody* BodyStore::FindRodShell(uint32_t id, Error& error) {
  return node_bodies::Find(rodShell, id, "The rod or shell body index is out of range.", error);
}
const RodShellBody* BodyStore::FindRodShell(uint32_t id, Error& error) const {
  return node_bodies::Find(rodShell, id, "The rod or shell body index is out of range.", error);
}

std::vector<std::unique_ptr<BodyStates>> BodyStore::KindStates() const {
  // (The accessors write the bodies only when a step or a restore asks them to: capture reads.)
  auto& self = const_cast<BodyStore&>(*this);
  std::vector<std::unique_ptr<BodyStates>> kinds;
  kinds.push_back(std::make_unique<bodies::SoftStates>(self.soft));
  kinds.push_back(std::make_unique<bodies::RodShellStates>(self.rodShell));
  kinds.push_back(std::make_unique<bodies::ArticulatedStates>(self.articulated));
  return kinds;
}

std::unique_ptr<BodyStates> BodyStore::RodShellStates() const {
  return std::make_unique<bodies::RodShellStates>(const_cast<SlotList<RodShellBody>&>(rodShell));
}

// ---- Links into a stage -------------------------------------------------------------------------

int BodyStore::SoftNodePose(const bodies::SoftStage& stage, uint32_t id, int node) const {
  return id < soft.size() ? stage.NodePose(&soft[id], node) : -1;
}

const energies::ArticulatedTerm* BodyStore::ArticulatedTerm(const bodies::ArticulatedStage& stage,
                                                             uint32_t id) const {
  return id < articulated.size() ? stage.TermOf(&articulated[id]) : nullptr;
}

std::unique_ptr<energies::FrameEnd> BodyStore::MakeFrameEnd(const energies::ConstraintEnd& end,
                                                            const bodies::RodShellStage* rods,
                                                            const bodies::ArticulatedStage* stage) const {
  if (end.kind == energies::ConstraintEnd::Kind::kJoint) {
    if (end.body >= articulated.size() || !articulated[end.body].alive) return nullptr;
    const ArticulatedBody& body = articulated[end.body];
    const energies::ArticulatedTerm* term = stage != nullptr ? stage->TermOf(&body) : nullptr;
    return bodies::MakeJointFrameEnd(body, end.node, end.dof, term != nullptr ? term->offset : -1);
  }
  if (end.body >= rodShell.size() || !rodShell[end.body].alive) return nullptr;
  const RodShellBody& body = rodShell[end.body];
  return bodies::MakeRodElementFrameEnd(
      body, end.node, rods != nullptr ? rods->ElementCoordinates(&body, end.node) : std::vector<int>(7, -1));
}

// ---- Slots of a captured state ------------------------------------------------------------------
// Per soft body slot: alive u32, node count u32 (0 when destroyed), then per node its position and
// velocity (6 f64) and its fixed flag u32 (0 or 1). Per articulated slot: alive u32, value count u32
// (0 when destroyed), then the values of bodies/articulated/articulated_body.h (ArticulatedStateValues)
// as f64. Per rod or shell slot: alive u32, node count u32 and rod element count u32 (0 when
// destroyed; 0 elements for a shell), reserved u32 (0), the nodes as the soft bodies', then per rod
// element its material axis (3 f64) and twist rate (f64).

namespace {

constexpr size_t kSoftHeaderBytes = 8;
constexpr size_t kNodeBytes = 6 * 8 + 4;
constexpr size_t kRodShellHeaderBytes = 16;
constexpr size_t kRodElementBytes = 4 * 8;

size_t RodElements(const RodShellBody& b) { return b.alive && b.IsRod() ? size_t(b.NumElements()) : 0; }

void PutNodes(StateWriter& w, size_t numNodes, const std::vector<double>& positions,
              const std::vector<double>& velocities, const std::vector<uint8_t>& fixed) {
  for (size_t n = 0; n < numNodes; ++n) {
    for (int k = 0; k < 3; ++k) w.Put(positions[3 * n + k]);
    for (int k = 0; k < 3; ++k) w.Put(velocities[3 * n + k]);
    w.Put(uint32_t(fixed[n]));
  }
}

// Reads one soft body's slot into `s` and checks it against the body.
bool ReadSoftSlot(StateReader& r, const SoftBody& b, SoftSlotState& s, Error& error) {
  const uint32_t alive = r.Get<uint32_t>();
  const uint32_t numNodes = r.Get<uint32_t>();
  if (alive != (b.alive ? 1u : 0u) || numNodes != (b.alive ? uint32_t(b.NumNodes()) : 0u)) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return false;
  }
  s.values.resize(size_t(numNodes) * 6);
  s.fixed.resize(numNodes);
  for (uint32_t n = 0; n < numNodes; ++n) {
    for (int k = 0; k < 6; ++k) s.values[size_t(n) * 6 + k] = r.Get<double>();
    const uint32_t flag = r.Get<uint32_t>();
    for (int k = 0; k < 6; ++k) {
      if (!std::isfinite(s.values[size_t(n) * 6 + k])) {
        KELVO_SET_ERROR(error, "The state holds a number that is not finite.");
        return false;
      }
    }
    if (flag > 1) {
      KELVO_SET_ERROR(error, "The state holds an invalid node flag.");
      return false;
    }
    s.fixed[n] = uint8_t(flag);
  }
  return true;
}

// Reads one articulated body's slot into `values` and checks it against the body (which it leaves as it is).
bool ReadArticulatedSlot(StateReader& r, ArticulatedBody& b, std::vector<double>& values, Error& error) {
  const uint32_t alive = r.Get<uint32_t>();
  const uint32_t count = r.Get<uint32_t>();
  if (alive != (b.alive ? 1u : 0u) || count != (b.alive ? uint32_t(ArticulatedStateSize(b)) : 0u)) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return false;
  }
  values.resize(count);
  for (double& v : values) v = r.Get<double>();
  return !b.alive || ApplyArticulatedState(b, values.data(), false, error);
}

// Reads one rod's or shell's slot into the state arrays of `s` and checks it against the body.
bool ReadRodShellSlot(StateReader& r, const RodShellBody& b, RodShellBody& s, Error& error) {
  const uint32_t alive = r.Get<uint32_t>();
  const uint32_t numNodes = r.Get<uint32_t>();
  const uint32_t numElements = r.Get<uint32_t>();
  const uint32_t pad = r.Get<uint32_t>();
  if (alive != (b.alive ? 1u : 0u) || numNodes != (b.alive ? uint32_t(b.NumNodes()) : 0u) ||
      numElements != RodElements(b) || pad != 0) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return false;
  }
  s.positions.resize(size_t(numNodes) * 3);
  s.velocities.resize(size_t(numNodes) * 3);
  s.fixed.resize(numNodes);
  s.frames.resize(size_t(numElements) * 3);
  s.twistRates.resize(numElements);
  bool valid = true;
  for (uint32_t n = 0; n < numNodes; ++n) {
    for (int k = 0; k < 3; ++k) s.positions[3 * n + k] = r.Get<double>();
    for (int k = 0; k < 3; ++k) s.velocities[3 * n + k] = r.Get<double>();
    const uint32_t flag = r.Get<uint32_t>();
    valid = valid && flag <= 1;
    s.fixed[n] = uint8_t(flag);
  }
  for (uint32_t e = 0; e < numElements; ++e) {
    for (int k = 0; k < 3; ++k) s.frames[3 * e + k] = r.Get<double>();
    s.twistRates[e] = r.Get<double>();
  }
  for (const std::vector<double>* values : {&s.positions, &s.velocities, &s.frames, &s.twistRates}) {
    for (double x : *values) valid = valid && std::isfinite(x);
  }
  // A material axis is unit and perpendicular to its element.
  for (uint32_t e = 0; valid && e < numElements; ++e) {
    const Eigen::Vector3d m(s.frames[3 * e], s.frames[3 * e + 1], s.frames[3 * e + 2]);
    const int32_t a = b.elements[2 * e], c = b.elements[2 * e + 1];
    const Eigen::Vector3d d = s.Node(s.positions, c) - s.Node(s.positions, a);
    valid = std::fabs(m.norm() - 1.0) < 1e-6 && d.norm() > 0.0 && std::fabs(m.dot(d.normalized())) < 1e-6;
  }
  if (!valid) {
    KELVO_SET_ERROR(error, "The state holds invalid rod or shell values.");
    return false;
  }
  return true;
}

// Element by element: the arrays keep their addresses.
void ApplyRodShellSlot(const RodShellBody& s, RodShellBody& b) {
  std::copy(s.positions.begin(), s.positions.end(), b.positions.begin());
  std::copy(s.velocities.begin(), s.velocities.end(), b.velocities.begin());
  std::copy(s.fixed.begin(), s.fixed.end(), b.fixed.begin());
  std::copy(s.frames.begin(), s.frames.end(), b.frames.begin());
  std::copy(s.twistRates.begin(), s.twistRates.end(), b.twistRates.begin());
}

void ApplySoftSlot(const SoftSlotState& s, SoftBody& b) {
  for (size_t n = 0; n < size_t(b.NumNodes()); ++n) {
    for (int k = 0; k < 3; ++k) {
      b.positions[3 * n + k] = s.values[6 * n + k];
      b.velocities[3 * n + k] = s.values[6 * n + 3 + k];
    }
    b.fixed[n] = s.fixed[n];
  }
}

}  // namespace

size_t BodyStore::StateBytes() const {
  size_t bytes = 0;
  for (const auto& b : soft) bytes += kSoftHeaderBytes + (b.alive ? size_t(b.NumNodes()) * kNodeBytes : 0);
  for (const auto& b : articulated) bytes += 8 + (b.alive ? ArticulatedStateSize(b) * 8 : 0);
  for (const auto& b : rodShell) {
    bytes += kRodShellHeaderBytes + (b.alive ? size_t(b.NumNodes()) * kNodeBytes : 0) +
             RodElements(b) * kRodElementBytes;
  }
  return bytes;
}

void BodyStore::Capture(StateWriter& w) const {
  for (const auto& b : soft) {
    w.Put(uint32_t(b.alive ? 1 : 0));
    w.Put(uint32_t(b.alive ? b.NumNodes() : 0));
    if (b.alive) PutNodes(w, size_t(b.NumNodes()), b.positions, b.velocities, b.fixed);
  }
  for (const auto& b : articulated) {
    const std::vector<double> values = b.alive ? ArticulatedStateValues(b) : std::vector<double>();
    w.Put(uint32_t(b.alive ? 1 : 0));
    w.Put(uint32_t(values.size()));
    for (double v : values) w.Put(v);
  }
  for (const auto& b : rodShell) {
    w.Put(uint32_t(b.alive ? 1 : 0));
    w.Put(uint32_t(b.alive ? b.NumNodes() : 0));
    w.Put(uint32_t(RodElements(b)));
    w.Put(uint32_t(0));
    if (!b.alive) continue;
    PutNodes(w, size_t(b.NumNodes()), b.positions, b.velocities, b.fixed);
    for (size_t e = 0; e < RodElements(b); ++e) {
      for (int k = 0; k < 3; ++k) w.Put(b.frames[3 * e + k]);
      w.Put(b.twistRates[e]);
    }
  }
}

namespace {

// Reads the slots of one kind in order into `copies`; false at the first that does not fit its body.
template <typename List, typename Copy, typename Body>
bool ReadSlotsOf(StateReader& r, List& list, std::vector<Copy>& copies,
                 bool (*read)(StateReader&, Body&, Copy&, Error&), Error& error) {
  copies.resize(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!read(r, list[i], copies[i], error)) return false;
  }
  return true;
}

}  // namespace

bool BodyStore::Read(StateReader& r, ReadSlots& slots, Error& error) {
  return ReadSlotsOf(r, soft, slots.soft, &ReadSoftSlot, error) &&
         ReadSlotsOf(r, articulated, slots.articulated, &ReadArticulatedSlot, error) &&
         ReadSlotsOf(r, rodShell, slots.rodShell, &ReadRodShellSlot, error);
}

void BodyStore::Apply(const ReadSlots& slots, Error& error) {
  for (size_t i = 0; i < articulated.size(); ++i) {
    if (articulated[i].alive) ApplyArticulatedState(articulated[i], slots.articulated[i].data(), true, error);
  }
  for (size_t i = 0; i < rodShell.size(); ++i) {
    if (rodShell[i].alive) ApplyRodShellSlot(slots.rodShell[i], rodShell[i]);
  }
  for (size_t i = 0; i < soft.size(); ++i) {
    if (soft[i].alive) ApplySoftSlot(slots.soft[i], soft[i]);
  }
}

}  // namespace kelvo::physics
