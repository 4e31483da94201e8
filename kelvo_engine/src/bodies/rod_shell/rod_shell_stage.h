// The rods' and shells' part of one implicit stage: their node poses and coordinates (3 per free
// node, then a rod's twist coordinate per element), the initial guess and residual weights, their
// energy, their contact samples (at the points their contact element type places, nodes or blended
// points inside elements) against the rigid colliders and against the point-cloud colliders among
// them, and the new state.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "bodies/node_stage.h"
#include "bodies/rod_shell/rod_shell_body.h"
#include "energies/contact.h"
#include "bodies/rigid/rigid_body.h"
#include "collision/contact_filter.h"
#include "world/body.h"
#include "collision/contact_candidate.h"
#include "collision/point_cloud.h"
#include "energies/point_cloud_contact.h"
#include "energies/soft_contact.h"

namespace kelvo::bodies {

class SoftStage;

// A rod's contact sample on its visual mesh as a skinned point pose (energies/rigid_coordinates.h):
// the sum of its terms' element points (physics::RodSkinTerm) at the solve's coordinates, each
// element's material axis carried from the stage start as the rod's energy carries it. Seven columns
// per term: the element's first node (3), its second node (3) and its twist.
class RodSkinPoint final : public PointSkin {
 public:
  RodSkinPoint(const physics::RodShellBody& body, const physics::RodVisualSample& sample, const std::vector<int>& offsets,
               const std::vector<int>& twistOffsets);
  const std::vector<int>& Coordinates() const override { return _coordinates; }
  Vec3 Evaluate(const double* u, double* jacobian) const override;
  // The point's velocity at the stage start, from its Jacobian there (`jacobian`, as Evaluate gives it).
  Vec3 StartVelocity(const double* jacobian) const;
  // Its part that moves with the nodes alone: the three nodes of largest weight (fewer when it has fewer).
  void LinearNodes(node_stage::SampleSite& site) const;

 private:
  const physics::RodShellBody* _body;
  const physics::RodVisualSample* _sample;
  std::vector<int> _coordinates;
  std::vector<energies::stencils::RodElementStart> _starts;  // per term
};

class RodShellStage final : public physics::BodyStage {
 public:
  RodShellStage(physics::SlotList<physics::RodShellBody>& bodies,
                const physics::RigidBodyList& rigid, const physics::ContactFilter& filter)
      : _bodies(bodies), _rigid(rigid), _filter(filter) {}

  bool HasBodies() const override { return !_entries.empty(); }
  void Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) override;
  // x + h v (twists h ω) as initial guess, and 1/m (1/J) as residual weights.
  void Start(const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u, solver::Vector& weights) override;
  // Inertia, gravity, elasticity and damping; null without rods and shells. `poses` at the start.
  std::unique_ptr<energies::Energy> MakeEnergy(const physics::StageSetup& setup, const std::vector<RigidPose>& poses) override;
  // Its bodies' sides of the broad phase.
  void AddContactSides(const physics::StageSetup& setup, physics::BroadPhase& broad) override;
  // Contact samples that may touch a rigid collider within the step, as spheres of the body's radius;
  // a body with such samples starts from x + h v instead of its free fall.
  void AddContactTerms(const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u,
                       std::vector<energies::ContactTerm>& terms) override;
  // The contacts with the point-cloud colliders among rods and shells (null without any): every sample
  // of a rod or shell, and every surface node of `soft`'s bodies, against the elements of each
  // point-cloud collider that it may touch within the step (its own with self contact, less its
  // neighbours), found through a spatial hash of the collider's elements; and the rods' capsules and
  // the shells' thickened triangles against `soft`'s surfaces (AddElementSurfaceContacts).
  std::unique_ptr<energies::PointCloudContacts> MakePointCloudContactEnergy(const physics::StageSetup& setup,
                                                                            const SoftStage& soft) const;
  // A body that is a point cloud, whose nodes meet the items of the point-cloud colliders among rods and
  // shells (a rigid body or a link), as it is at the stage start: its nodes are the points p of `samples`
  // (its shape frame) at com + R (p - comInShape), the frame of its pose in the energy the terms go to.
  struct PointCloudNodes {
    const physics::BoundarySamples* samples = nullptr;
    solver::Mat3d R = solver::Mat3d::Identity();
    solver::Vec3 com = solver::Vec3::Zero(), comInShape = solver::Vec3::Zero();
    double bound = 0.0;  // of a sphere about `com` holding its shape
    double speed = 0.0;  // a bound of its points' speed
    const ContactParams* contact = nullptr;
    uint32_t layer = 0, contactId = 0;
    bool isStatic = false;
    int32_t side = -1;          // its side of the broad phase
    std::function<int()> pose;  // its pose index, asked for when a term is made
    bool touching = false;      // set when any of its nodes may touch
  };
  // The terms of the nodes of `clouds` against the items of each point-cloud collider among the rods and
  // shells that they may touch within the step (bodies/rod_shell/rigid_point_cloud_contact.cpp; the pairs
  // from the setup's broad phase), for the soft-surface term; the rods and shells touched start from x + h v.
  void AddPointCloudNodeTerms(const physics::StageSetup& setup, std::vector<PointCloudNodes>& clouds,
                              solver::Vector& u, std::vector<energies::SoftSurfaceContactTerm>& terms) const;
  // The nodes of the rigid point clouds against the rods' and shells' items, as an energy started at
  // `poses`; null without any. Touching bodies start from x + h v.
  std::unique_ptr<energies::SoftSurfaceContacts> MakeRigidPointCloudContactEnergy(
      const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u) const;
  // The contact sample of a rod or shell that pose `pose` of the stage is, with its body's contact id,
  // its index among its body's samples of that kind and (when `site` is given) the nodes it follows: a
  // point of the contact element type (a node pose's index is its node; a blended point's site holds the
  // nodes it blends) or a rod's visual-mesh sample (the nodes its position follows linearly). False for a
  // pose of another kind.
  bool SampleOf(int pose, uint32_t& contactId, uint32_t& sample, node_stage::SampleSite* site = nullptr) const;
  bool Finish(const physics::StageSetup& setup, const physics::StageSolution& solution) override;
  void Commit() override;
  // The coordinates of a rod element of `body` in the solve: its first and second node's 3 each
  // (-1 when held), then its twist; all -1 when the body is not in the stage.
  std::vector<int> ElementCoordinates(const physics::RodShellBody* body, int32_t element) const;
  // Calls visit(contactId, body, sample, pose, x, v, sphere, area) for every contact sample of the bodies
  // in the stage that meets rigid colliders, links and soft surfaces: a rod's visual-mesh samples with
  // visual-mesh contact (points: `sphere` false, `area` [m^2]), or else the points of its or a shell's
  // contact element type (a node, or a blended point inside an element) with a share of its body's
  // measure, as spheres of the body's radius (`area` that share: a rod's centreline share times its
  // colliding length scale, so that its penalty per unit area makes a force). x and v are its place and
  // velocity at the stage start; `sample` indexes them in the body's samples of that kind.
  template <typename F>
  void ForEachContactSample(F&& visit) const {
    for (const Entry& e : _entries) ForEachContactSample(e, visit);
  }
  // Calls f(body, node offsets, twist offsets, new state) for every body of the stage after Finish;
  // the state as RodShellStates reads it.
  template <typename F>
  void ForEachResult(F&& f) const {
    std::vector<double> state;
    for (const Entry& e : _entries) {
      state.clear();
      for (const auto* part : {&e.positions, &e.frames, &e.velocities, &e.twistRates}) {
        state.insert(state.end(), part->begin(), part->end());
      }
      f(e.body, e.offsets, e.twistOffsets, state);
    }
  }

 private:
  struct Entry {
    physics::RodShellBody* body = nullptr;
    uint32_t index = 0;  // among the world's rods and shells
    int firstPose = 0;              // of node 0; contact sample j (body.cloudSamples) is pose firstPose + j
    std::vector<int> offsets;       // per node; -1 when fixed
    // The element-type contact samples' places and velocities at the stage start (3 per sample).
    std::vector<double> samplePositions, sampleVelocities;
    std::vector<int> twistOffsets;  // per rod element
    // A rod with visual-mesh contact: the pose of its visual sample 0, the samples' maps, and their
    // places and velocities at the stage start (3 values each).
    int firstVisual = 0;
    std::vector<RodSkinPoint> skins;
    std::vector<double> visualPositions, visualVelocities;
    std::vector<double> positions, velocities, frames, twistRates;  // the new state (Finish)
  };
  // The elements of the rods and shells meet the surfaces of `soft`'s bodies along their length or over
  // their area: each segment or triangle is clipped to the prism over each surface face near it, and the
  // ends or corners of its part there, spheres of the body's radius with their shares of the element,
  // meet the face along its normal (an SDF collider: its closest point); the part of a rod's segment
  // beside a convex edge, outside both its faces' prisms, meets the edge (weighted by the squared cosine
  // between them). The sample a term reports is the element's node nearest to its point. (A rod with
  // visual-mesh contact meets the surfaces with its visual samples instead.)
  void AddElementSurfaceContacts(const physics::StageSetup& setup, const SoftStage& soft,
                                 std::vector<energies::PointCloudContactTerm>& terms) const;

  // Appends the poses of a rod's visual samples (after its node and twist coordinates are laid out).
  static void LayoutVisualSamples(Entry& entry, std::vector<RigidPose>& poses);
  // ForEachContactSample for the bodies of one entry.
  template <typename F>
  static void ForEachContactSample(const Entry& e, F&& visit) {
    const physics::RodShellBody& body = *e.body;
    const uint32_t id = physics::RodShellContactId(e.index);
    auto at = [](const std::vector<double>& values, size_t j) { return Vec3(Eigen::Map<const Vec3>(&values[3 * j])); };
    if (!body.visualSamples.empty()) {
      for (size_t k = 0; k < body.visualSamples.size(); ++k) {
        visit(id, body, uint32_t(k), e.firstVisual + int(k), at(e.visualPositions, k), at(e.visualVelocities, k),
              false, body.visualSamples[k].area);
      }
      return;
    }
    const double lengthScale = body.IsRod() ? body.contact.collidingPenaltyLengthScale : 1.0;
    for (size_t j = 0; j < body.cloudSamples.size(); ++j) {
      const double area = body.cloudSamples[j].area;
      if (!(area > 0.0)) continue;
      visit(id, body, uint32_t(j), e.firstPose + int(j), at(e.samplePositions, j), at(e.sampleVelocities, j), true,
            area * lengthScale);
    }
  }
  physics::SlotList<physics::RodShellBody>& _bodies;
  const physics::RigidBodyList& _rigid;
  const physics::ContactFilter& _filter;
  std::vector<Entry> _entries;
};

// The rods and shells as the integration methods combine them: per body [positions, a rod's
// material axes | velocities, twist rates]. A rod's axis takes part as its twist from the base
// axis carried to the element's new tangent.
class RodShellStates final : public physics::SlotBodyStates<physics::RodShellBody> {
 public:
  using SlotBodyStates::SlotBodyStates;
  size_t ConfigSize(size_t i) const override { return _bodies[i].positions.size() + _bodies[i].frames.size(); }
  size_t VelocitySize(size_t i) const override { return TangentSize(i); }
  size_t TangentSize(size_t i) const override {
    return _bodies[i].velocities.size() + _bodies[i].twistRates.size();
  }
  void Read(size_t i, double* state) const override;
  void Write(size_t i, const double* state) override;
  void Retract(size_t i, const double* base, const double* tangent, double* config) const override;
  void Difference(size_t i, const double* base, const double* config, double* tangent) const override;
};

// An element of a point-cloud collider that a sample may touch: its gap, its closest point's node
// weights (2 of a segment, 3 of a triangle) and the unit normal from that point towards the sample.
struct ElementCandidate {
  double gap;
  int32_t element;
  double weights[3];
  Eigen::Vector3d normal;
};

// Orders `found` nearest first (then by element) and keeps one candidate per direction: one whose normal
// is within 60 degrees of a nearer kept one's is dropped.
void KeepOnePerDirection(std::vector<ElementCandidate>& found);

// A point of a rod's or shell's element: its barycentric coordinates over the element's nodes, its
// place, and the share of the element's rest length or area it stands for.
struct ElementPoint {
  double bary[3] = {0.0, 0.0, 0.0};
  Eigen::Vector3d x = Eigen::Vector3d::Zero();
  double share = 0.0;
};

// A half-space: the points p with inward . (p - point) >= 0.
struct HalfSpace {
  Eigen::Vector3d point, inward;
};

// The part of an element with `count` corners (2: a segment, 3: a triangle) and rest length or area
// `measure` inside every half-space of `region`, as the ends of a segment's part (each half its share of
// the measure) or the corners of a triangle's part (each a third of the fan triangles' shares around it):
// a quantity linear over the part integrates exactly. Empty when nothing of the element is inside.
void ClipToRegion(const Eigen::Vector3d* corners, int count, double measure, const std::vector<HalfSpace>& region,
                  std::vector<ElementPoint>& out);

// The items of a rod's or shell's point-cloud collider: its elements (segments or triangles) thickened
// by its radius, or, with a collider element type set, spheres of its radius at that type's points.
class ColliderItems {
 public:
  explicit ColliderItems(const physics::RodShellBody& body) : _body(body) {}
  size_t Size() const;
  // Item e's nodes (`count` of them: 1 to 3).
  const int32_t* Nodes(size_t e, int& count) const;
  // Item e's point closest to p at node positions x, and its nodes' weights there.
  Eigen::Vector3d Closest(const std::vector<double>& x, size_t e, const Eigen::Vector3d& p, double* weights) const;
  // A unit normal across item e at the present positions, for a point on it: a triangle's face normal,
  // any direction across a segment.
  Eigen::Vector3d Across(size_t e) const;
  // Whether the items are points (a collider element type is set) rather than elements.
  bool ArePoints() const { return !_body.colliderPoints.empty(); }
  const physics::RodShellBody& Body() const { return _body; }

 private:
  const physics::RodShellBody& _body;
};

// Builds `hash` over the boxes of a collider's items at its body's present node positions, sized by the
// body's spatial hash load factor.
void HashItems(const ColliderItems& items, physics::SpatialHash& hash);

}  // namespace kelvo::bodies
