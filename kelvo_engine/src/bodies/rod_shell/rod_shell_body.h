// Rods and shells of the world: bodies whose nodes are 3 coordinates each in the step's solve
// (a rod adds one twist coordinate per element). Inertia (lumped node masses, a rod's rotational
// inertia about its elements), gravity, the elastic energies of bodies/rod_shell/rod_shell_stencils.h and
// Rayleigh damping make their part of the incremental potential; the points of their contact element
// type (nodes, and points inside elements blended from their nodes) are their contact samples, spheres
// of the point-cloud radius, against every collider.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "bodies/boundary_conditions.h"
#include "bodies/rod_shell/rod_shell_stencils.h"
#include "solver/step_history.h"
#include "bodies/node_arrays.h"
#include "world/body.h"
#include "kelvo/actor_enums.h"
#include "kelvo/experimental_records.h"
#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/utils/error.h"

namespace kelvo::energies {
struct RodShellNodePattern;
}

namespace kelvo::physics {

enum class RodShellKind : uint32_t { kRod = 1, kShell = 2 };

struct RodShellBodyDesc {
  RodShellKind kind = RodShellKind::kRod;
  std::vector<double> positions;   // 3 per node, world; also the rest shape
  std::vector<int32_t> elements;   // a rod: 2 nodes per element; a shell: 3 per triangle
  std::vector<double> frameAxes;   // a rod: 3 per element, world; made unit and perpendicular to it
  experimental::RodMaterialParams rod;
  experimental::ShellMaterialParams shell;
  double radius = 0.0;             // contact radius of the nodes [m]
  bool collides = true;            // false: no contact samples
  // A point-cloud collider: the other rods' and shells' samples meet its elements, and with self
  // contact its own samples do, except those within the exclusion ratio times twice the radius of an
  // element in the rest shape (its neighbours). The load factor sizes the candidate search's hash.
  bool pointCloud = false;
  bool selfContact = false;
  double selfContactExclusionRatio = 1.5;
  double spatialHashLoadFactor = 0.0625;
  // Where a rod's or shell's contact samples lie on its elements (a rod's segment type, a shell's
  // triangle type), and what a point-cloud collider is: unset, its elements thickened
  // by its radius; set, spheres of its radius at the points of that element type.
  ActorSegmentElementType segmentContactType = ActorSegmentElementType::P1Q3;
  ActorBoundaryElementType triangleContactType = ActorBoundaryElementType::P1Q3;
  std::optional<ActorSegmentElementType> colliderSegmentType;
  std::optional<ActorBoundaryElementType> colliderTriangleType;
  bool hasGravity = true;
  uint32_t layer = 0;
  ContactParams contact;
  // A rod's visual mesh, when its contact with the colliders lies on it (no triangles: on the
  // centreline): its vertices (world, 3 each) and triangles, and per vertex `skinWeightsPerVertex`
  // elements of the rod with weights that embed it; the samples at the points of
  // `visualContactType` on the triangles.
  std::vector<double> visualPositions;
  std::vector<int32_t> visualTriangles;
  int32_t skinWeightsPerVertex = 0;
  std::vector<int32_t> skinElements;
  std::vector<double> skinWeights;
  ActorBoundaryElementType visualContactType = ActorBoundaryElementType::P1Q3;
};

// A point carried by rod element `element` (nodes x_a, x_b, material axes m1 and m2 = t × m1):
//   atStart x_a + atEnd x_b + axis1 m1 + axis2 m2.
// A visual vertex embedded in the element sits at its rest offset from x_a taken in the element's
// rest frame: along the element as a share of its length, across it on the material axes.
struct RodSkinTerm {
  int32_t element = 0;
  double atStart = 0.0, atEnd = 0.0, axis1 = 0.0, axis2 = 0.0;
};

// A contact sample on a rod's visual mesh: the sum of its terms (one per element its vertices are
// embedded in), standing for `area` [m^2] of the visual surface.
struct RodVisualSample {
  std::vector<RodSkinTerm> terms;
  double area = 0.0;
};

// A point of a rod or shell as a weighted sum of one to three of its nodes, standing for `area` of its
// body (a share of a rod's centreline [m] or of a shell's surface [m^2]).
struct RodShellPoint {
  int count = 1;
  int32_t nodes[3] = {0, 0, 0};
  double weights[3] = {1.0, 0.0, 0.0};
  double area = 0.0;
};

// The points of an element type on one element (barycentric weights over its 2 or 3 nodes, and
// integration weights adding up to 1); empty for a value out of range. Segments take closed rules:
// P1Q1 the midpoint, P1Q2 the two ends (trapezoid), P1Q3 the ends and the midpoint (Simpson).
// Triangles: P1Q1 the centroid, P1Q3 the corners (each a third); the richer types the corners with
// weight 1/20 and the points of the triangle quadrature of the type drawn in towards the centroid
// so that every quadratic is integrated exactly (as the rigid bodies' contact rule, without inset).
struct ElementRulePoint {
  double barycentric[3] = {0.0, 0.0, 0.0};
  double weight = 0.0;
};
std::vector<ElementRulePoint> SegmentRule(ActorSegmentElementType type);
std::vector<ElementRulePoint> TriangleRule(ActorBoundaryElementType type);

struct RodStretchTerm {
  int32_t nodes[2] = {0, 0};
  double restLength = 0.0;
};

struct RodJointTerm {
  int32_t nodes[3] = {0, 0, 0};
  int32_t elements[2] = {0, 0};
  energies::stencils::RodJointCoefficients coefficients;
};

struct ShellTriangleTerm {
  int32_t nodes[3] = {0, 0, 0};
  int32_t opposite[3] = {-1, -1, -1};  // the neighbour's node across edge i (opposite node i)
  Eigen::Matrix2d restInverse = Eigen::Matrix2d::Identity();
  double area = 0.0;
  double restAngles[3] = {0.0, 0.0, 0.0};
  Eigen::Matrix3d bending = Eigen::Matrix3d::Zero();  // Q of the dihedral angle changes
};

class RodShellDofs;

// (Its node arrays reach the node body interface through NodeArrayView.)
struct RodShellBody final : NodeArrayView<RodShellBody, RodShellNodeBody> {
  bool alive = true;
  RodShellKind kind = RodShellKind::kRod;

  // Dynamic state (captured). Sizes are fixed at creation, so the arrays never move.
  std::vector<double> positions;   // 3 per node, world
  std::vector<double> velocities;  // 3 per node, world
  std::vector<double> frames;      // a rod: 3 per element, the material axis m1 (unit, perpendicular)
  std::vector<double> twistRates;  // a rod: per element, the spin of m1 about the element [rad/s]
  std::vector<uint8_t> fixed;      // per node: held in place (not a coordinate of the solve)
  solver::StepHistory history;     // of the multistep integration methods
  std::vector<uint8_t> twistHeld;  // a rod: per element, its twist held at zero (not a coordinate)

  // DoFs (bodies/rod_shell/rod_shell_dofs.h): a rod's node n is DoFs 4 n + 0..2 (world position) and
  // 4 n + 3 (the twist of the element starting at n; padding at a node where none starts); a
  // shell's node n is DoFs 3 n + 0..2. Boundary-condition entries, and the external forces per DoF
  // (empty: none; forces [N] on positions, torques [N m] about the element on twists, world frame).
  BoundaryConditionEntries bc;
  std::vector<double> externalForces;

  // Configuration.
  std::vector<double> restPositions;
  std::vector<double> restFrames;    // a rod: the material axes at rest
  std::vector<int32_t> nodeElement;  // a rod: per node, the element starting there (-1: none)
  std::vector<int32_t> elements;
  std::vector<double> nodeMass;      // lumped [kg]
  std::vector<double> twistInertia;  // a rod: per element [kg m^2]
  // The contact samples by the contact element type: one per node first (area 0 where the rule puts
  // none; sample n is node n), then the points inside the elements, element by element.
  // The points of a point-cloud collider of a set collider element type (empty: its elements
  // thickened), in the same order.
  std::vector<RodShellPoint> cloudSamples;
  std::vector<RodShellPoint> colliderPoints;
  // A rod with visual-mesh contact: its samples against the rigid colliders (empty: its nodes).
  std::vector<RodVisualSample> visualSamples;
  std::vector<RodStretchTerm> stretches;
  std::vector<RodJointTerm> joints;
  std::vector<ShellTriangleTerm> triangles;
  double axialStiffness = 0.0;
  double membraneLambda = 0.0, membraneMu = 0.0;
  double massDamping = 0.0, stiffnessDamping = 0.0;
  double radius = 0.0;
  bool pointCloud = false;
  bool selfContact = false;
  double selfContactExclusionRatio = 1.5;
  double spatialHashLoadFactor = 0.0625;
  bool hasGravity = true;
  uint32_t layer = 0;
  ContactParams contact;
  // The Hessian's block pattern of the last stage (bodies/rod_shell/rod_shell_energy.h) and the
  // coordinate offset of each node it was made for: the stencils never change, so it holds while
  // the nodes sit at the same offsets.
  mutable std::shared_ptr<const energies::RodShellNodePattern> nodePattern;
  mutable std::vector<int> nodePatternOffsets;

  int32_t NumNodes() const override { return int32_t(positions.size() / 3); }
  int32_t NumElements() const override { return int32_t(elements.size() / (kind == RodShellKind::kRod ? 2 : 3)); }
  bool IsRod() const override { return kind == RodShellKind::kRod; }
  bool SampleTouchesAtSurface() const override { return true; }
  int DofsPerNode() const override { return IsRod() ? 4 : 3; }
  int32_t NumTwists() const override { return int32_t(twistRates.size()); }
  bool TwistHeld(int32_t element) const override { return twistHeld[size_t(element)] != 0; }
  int32_t TwistAt(int32_t node) const override { return IsRod() ? nodeElement[size_t(node)] : -1; }
  // A rod's elements (their nodes and twist), its joints, a shell's triangles with their neighbours.
  void ForEachStencil(const Stencil& stencil) const override;
  bool HasBoundaryConditions() const override { return !bc.dofs.empty(); }
  int NodesPerElement() const { return IsRod() ? 2 : 3; }
  Eigen::Vector3d Node(const std::vector<double>& values, int32_t n) const {
    return Eigen::Vector3d(values[3 * size_t(n)], values[3 * size_t(n) + 1], values[3 * size_t(n) + 2]);
  }
  // A rod element's tangent and material axis now.
  energies::stencils::RodElementStart ElementStart(int32_t element) const;
  // The elastic energy [J] at the current state.
  double ElasticEnergy() const override;

  // The DoFs above through bodies/rod_shell/rod_shell_dofs.h (bound to this body at each call).
  DofAccess& Dofs() override;
  double RestMeasure() const override;
  // (bodies/rod_shell/rod_constraint_end.cpp)
  Eigen::Matrix3d ElementFrame(int32_t element) const override;
  std::vector<int> ElementFrameDofs(int32_t element) const override;

  // Its slot in a captured state: alive u32, node count u32 and rod element count u32 (0 when
  // destroyed; 0 elements for a shell), reserved u32 (0), the nodes, then per rod element its
  // material axis (3 f64) and twist rate (f64).
  size_t StateBytes() const override;
  void CaptureState(StateWriter& w) const override;
  bool ReadState(StateReader& r, bool apply, Error& error) override;

 private:
  std::shared_ptr<RodShellDofs> _dofAccess;
};

// Builds the body from its description; on failure `error` is set and `out` is unspecified.
bool MakeRodShellBody(const RodShellBodyDesc& desc, RodShellBody& out, Error& error);

}  // namespace kelvo::physics
