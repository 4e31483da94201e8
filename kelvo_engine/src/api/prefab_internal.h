#pragma once
// What the prefab files (prefab_io.cpp, prefab_instantiate.cpp, prefab_export.cpp) share.

#include <array>
#include <cmath>
#include <memory>
#include <tuple>
#include <string>
#include <string_view>

#include "kelvo/prefab.h"
#include "kelvo/scene.h"
#include "kelvo_core/utils/format.h"

namespace kelvo::prefab::detail {

// A scale factor a prefab may be instantiated or read with: finite and positive.
inline bool IsValidScale(double s) { return std::isfinite(s) && s > 0.0; }

// What PrefabReference::internalHandle holds once the reference is loaded: the nested prefab
// (itself possibly holding loaded references) and the file it came from.
struct NestedPrefab {
  ScenePrefab prefab;
  std::string filePath;
};

inline const NestedPrefab* LoadedNested(const PrefabReference& reference) {
  return static_cast<const NestedPrefab*>(reference.internalHandle.get());
}

// The file a prefab was read from ("" for JSON text or a prefab built in code).
inline std::string_view SourceFile(const ScenePrefab& prefab) {
  return prefab.internalText ? std::string_view(*prefab.internalText) : std::string_view();
}

// "prefab file 'x'" or "prefab (JSON text)": how messages name a prefab.
std::string DescribeSource(std::string_view file);

// Records a failure with a message that outlives the call (kelvo::Error keeps only a pointer).
void SetError(Error& error, std::string text, const char* file, int line);
#define KELVO_PREFAB_ERROR(error, ...) \
  ::kelvo::prefab::detail::SetError((error), ::kelvo::FormatString(__VA_ARGS__), __FILE__, __LINE__)

// The JSON text of a prefab; "" with `error` set when it holds a number JSON cannot hold, a string
// that is not UTF-8, or when memory runs out.
std::string PrefabJsonText(const ScenePrefab& prefab, Error& error);

// Nested prefabs deeper than this are refused (a bound on recursion for hostile files).
inline constexpr int kMaxNestingDepth = 32;

// Bounds on the work of one load (a few small files referencing each other many times could
// otherwise ask for any amount): nested prefab instances, bytes of prefab files (also the largest
// prefab file) and bytes of shape files, each file counted as often as it is read. The texts are
// the ones the messages and the documentation give.
inline constexpr size_t kMaxNestedPrefabsPerLoad = 100000;
inline constexpr uint64_t kMaxPrefabBytesPerLoad = uint64_t(256) << 20;
inline constexpr const char* kPrefabBytesText = "256 MiB";
inline constexpr uint64_t kMaxShapeBytesPerLoad = uint64_t(4) << 30;
inline constexpr const char* kShapeBytesText = "4 GiB";

// Shapes of the prefab and of its loaded nested prefabs, at `scale` times each reference's
// scale; `onlyMissing` skips actors whose shape is already loaded.
void LoadShapesScaled(ScenePrefab& prefab, std::string_view rootPath, Context* context, double scale,
                      bool onlyMissing, Error& error);

// A prefab from a file, with nested prefabs and shapes (shapes at `scale`).
ScenePrefab LoadFullyScaled(std::string_view prefabPath, std::string_view rootPath, Context* context, double scale,
                            Error& error);

template <typename F>
struct FactoryParams;
template <typename P>
struct FactoryParams<Constraint* (Scene::*)(const P&, Error&)> {
  using type = P;
};

// One constraint list of the prefab records: its JSON name, the list, the scene's factory and
// the actor handles of the engine record that the list's actor names stand for (one: actorName;
// two: actorNameA, actorNameB).
template <const char* kName, auto List, auto Factory, auto... Handles>
struct ConstraintKind {
  static constexpr const char* name = kName;
  static constexpr auto list = List;
  static constexpr auto factory = Factory;
  static constexpr size_t numActors = sizeof...(Handles);
  using Params = typename FactoryParams<decltype(Factory)>::type;

  template <typename Entry>
  static auto Names(Entry& entry) {
    if constexpr (numActors == 1) {
      return std::array{&entry.actorName};
    } else {
      return std::array{&entry.actorNameA, &entry.actorNameB};
    }
  }
  static std::array<ActorHandle, numActors> GetHandles(const Params& params) { return {params.*Handles...}; }
  static void SetHandles(Params& params, const std::array<ActorHandle, numActors>& handles) {
    size_t n = 0;
    ((params.*Handles = handles[n++]), ...);
  }
};

inline constexpr char kC0[] = "articulated3dRotationRange", kC1[] = "articulatedSingleDofRange",
                      kC2[] = "articulated3dRotationTarget", kC3[] = "articulatedSingleDofTarget",
                      kC4[] = "jointRotationRange", kC5[] = "jointRotationTracking", kC6[] = "rigidPivotPosition",
                      kC7[] = "rigidPivotToRigidTarget", kC8[] = "rigidPivotRotation", kC9[] = "rigidPrismaticJoint",
                      kC10[] = "rigidSphericalJoint", kC11[] = "deformableNodePosition",
                      kC12[] = "deformableNodeToRigid", kC13[] = "deformableNodeToDeformableNode";
using CL = ConstraintLists;
using S = Scene;
// Every constraint list, in the order an instance's constraints are created and exported.
using ConstraintKinds = std::tuple<
    ConstraintKind<kC0, &CL::articulated3dRotationRange, &S::CreateArticulated3dRotationRangeConstraint,
                   &Articulated3dRotationRangeConstraintParams::actor>,
    ConstraintKind<kC1, &CL::articulatedSingleDofRange, &S::CreateArticulatedSingleDofRangeConstraint,
                   &ArticulatedSingleDofRangeConstraintParams::actor>,
    ConstraintKind<kC2, &CL::articulated3dRotationTarget, &S::CreateArticulated3dRotationTargetConstraint,
                   &Articulated3dRotationTargetConstraintParams::actor>,
    ConstraintKind<kC3, &CL::articulatedSingleDofTarget, &S::CreateArticulatedSingleDofTargetConstraint,
                   &ArticulatedSingleDofTargetConstraintParams::actor>,
    ConstraintKind<kC4, &CL::jointRotationRange, &S::CreateJointRotationRangeConstraint,
                   &JointRotationRangeConstraintParams::actorA, &JointRotationRangeConstraintParams::actorB>,
    ConstraintKind<kC5, &CL::jointRotationTracking, &S::CreateJointRotationTrackingConstraint,
                   &JointRotationTrackingConstraintParams::actorA, &JointRotationTrackingConstraintParams::actorB>,
    ConstraintKind<kC6, &CL::rigidPivotPosition, &S::CreateRigidPivotPositionConstraint,
                   &RigidPivotPositionConstraintParams::actor>,
    ConstraintKind<kC7, &CL::rigidPivotToRigidTarget, &S::CreateRigidPivotToRigidTargetConstraint,
                   &RigidPivotToRigidTargetConstraintParams::actor>,
    ConstraintKind<kC8, &CL::rigidPivotRotation, &S::CreateRigidPivotRotationConstraint,
                   &RigidPivotRotationConstraintParams::actor>,
    ConstraintKind<kC9, &CL::rigidPrismaticJoint, &S::CreateRigidPrismaticJointConstraint,
                   &RigidPrismaticJointConstraintParams::actorA, &RigidPrismaticJointConstraintParams::actorB>,
    ConstraintKind<kC10, &CL::rigidSphericalJoint, &S::CreateRigidSphericalJointConstraint,
                   &RigidSphericalJointConstraintParams::actorA, &RigidSphericalJointConstraintParams::actorB>,
    ConstraintKind<kC11, &CL::deformableNodePosition, &S::CreateDeformableNodePositionConstraint,
                   &DeformableNodePositionConstraintParams::actor>,
    ConstraintKind<kC12, &CL::deformableNodeToRigid, &S::CreateDeformableNodeToRigidConstraint,
                   &DeformableNodeToRigidConstraintParams::rigidActor,
                   &DeformableNodeToRigidConstraintParams::deformableActor>,
    ConstraintKind<kC13, &CL::deformableNodeToDeformableNode, &S::CreateDeformableNodeToDeformableNodeConstraint,
                   &DeformableNodeToDeformableNodeConstraintParams::actorA,
                   &DeformableNodeToDeformableNodeConstraintParams::actorB>>;

// Calls `f(Kind{})` for every constraint kind, in table order.
template <typename F>
void ForEachConstraintKind(F&& f) {
  std::apply([&](auto... kinds) { (f(kinds), ...); }, ConstraintKinds{});
}

}  // namespace kelvo::prefab::detail
