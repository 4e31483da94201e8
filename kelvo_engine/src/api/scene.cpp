/*
 * Compares debug-draw primitives by content and builds them on request from a scene's current
 * state. A fixed table pairs each drawing feature with a generator function, and a feature's index
 * in that table also indexes the per-scene switches. Gathering runs the generators of the enabled
 * features, which append lines and spheres to shared buffers, and returns views into those
 * buffers. A master switch, the feature switches and a set of hidden actors decide what is drawn.
 * Retiring turns all of this off and empties the buffers.
 */
#include <mutex>

#include "base/engine_log.h"
#include "api/scene_impl.h"

namespace kelvo {

namespace {

// Compares values, not addresses. The size test comes first so that b is never indexed past its
// end. A NaN makes two spans unequal, even a span compared with itself, while 0.0 and -0.0 count
// as equal.
bool SameReals(Span<const Real3> a, Span<const Real3> b) {
  if (a.size != b.size) return false;
  for (size_t i = 0; i < a.size; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      if (!(a[i][c] == b[i][c])) return false;
    }
  }
  return true;
}

bool SameReals(Span<const double> a, Span<const double> b) {
  if (a.size != b.size) return false;
  for (size_t i = 0; i < a.size; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

bool SameColors(Span<const Color> a, Span<const Color> b) {
  if (a.size != b.size) return false;
  for (size_t i = 0; i < a.size; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace

bool operator==(const DebugDrawSpheres& a, const DebugDrawSpheres& b) {
  return SameReals(a.positions, b.positions) && SameReals(a.radii, b.radii) && SameColors(a.colors, b.colors);
}

bool operator==(const DebugDrawLineVertices& a, const DebugDrawLineVertices& b) {
  return SameReals(a.positions, b.positions) && SameColors(a.colors, b.colors);
}

bool operator==(const DebugDrawData& a, const DebugDrawData& b) {
  return a.lineVertices == b.lineVertices && a.spheres == b.spheres;
}

namespace engine {

namespace {

using Generator = void (*)(EngineScene& scene, const EngineDebugDraw& draw, EngineDebugDraw::Buffers& out);

constexpr Color kRed{{230, 50, 50, 255}};
constexpr Color kGreen{{50, 200, 50, 255}};
constexpr Color kBlue{{50, 90, 230, 255}};
constexpr Color kDynamicColor{{240, 200, 40, 255}};
constexpr Color kStaticColor{{150, 150, 150, 255}};
constexpr double kCenterRadius = 0.02;  // [m]

// Adds one vertex and one color per endpoint, so both arrays stay the same length and each
// consecutive pair of vertices is one line: the three world axes give 6 positions and 6 colors.
void AddLine(EngineDebugDraw::Buffers& out, const Real3& a, const Real3& b, const Color& color) {
  out.linePositions.push_back(a);
  out.linePositions.push_back(b);
  out.lineColors.push_back(color);
  out.lineColors.push_back(color);
}

void DrawWorldAxes(EngineScene&, const EngineDebugDraw&, EngineDebugDraw::Buffers& out) {
  const Real3 origin{{0.0, 0.0, 0.0}};
  AddLine(out, origin, Real3{{1.0, 0.0, 0.0}}, kRed);
  AddLine(out, origin, Real3{{0.0, 1.0, 0.0}}, kGreen);
  AddLine(out, origin, Real3{{0.0, 0.0, 1.0}}, kBlue);
}

void DrawBodyCenters(EngineScene& scene, const EngineDebugDraw& draw, EngineDebugDraw::Buffers& out) {
  physics::PhysicsWorld* world = scene.GetWorld();
  if (world == nullptr) return;
  for (size_t i = 0; i < world->GetNumBodySlots(); ++i) {
    const auto body = static_cast<physics::BodyId>(i);
    // Slots outlive their bodies, so a slot index may name no living body.
    if (!world->IsAlive(body)) continue;
    const Actor* actor = scene.ActorOfContactId(body);
    // A body that no actor claims is still drawn, since there is no handle by which it could be
    // hidden.
    if (actor != nullptr && !draw.IsActorDrawn(actor->GetHandle())) continue;
    Error error;
    const TransformRT com = world->GetCenterOfMassTransform(body, error);
    const bool isStatic = world->IsStatic(body, error);
    // Both world calls report into the same error, so a failure in either skips the body before
    // anything is pushed and the three sphere arrays stay equally long.
    if (!error.IsOK()) continue;
    out.spherePositions.push_back(com.translation);
    out.sphereRadii.push_back(kCenterRadius);
    out.sphereColors.push_back(isStatic ? kStaticColor : kDynamicColor);
  }
}

struct Feature {
  const char* name;
  const char* description;
  Generator generate;
};

// The position in this table is the public feature index, so reordering entries changes what a
// stored index means.
constexpr Feature kFeatures[] = {
    {"WorldAxes", "The x, y and z axes of the world frame at the origin, 1 m long, in red, green and blue.",
     &DrawWorldAxes},
    {"BodyCenters", "A small sphere at the center of mass of every rigid body; static bodies in grey.",
     &DrawBodyCenters},
};
constexpr int kNumFeatures = static_cast<int>(std::size(kFeatures));

bool IsFeatureIndex(int index) { return index >= 0 && index < kNumFeatures; }

template <typename T>
Span<const T> ViewOf(const std::vector<T>& v) {
  return Span<const T>(v.data(), v.size());
}

}  // namespace

// The switches get one entry per table row, which lets IsFeatureIndex guard both arrays.
EngineDebugDraw::EngineDebugDraw(EngineScene& scene) : _scene(scene), _features(kNumFeatures, false) {}

void EngineDebugDraw::Enable(bool enable) { _enabled = enable && !_scene.IsDestroyed(); }

int EngineDebugDraw::GetNumFeatures() const { return kNumFeatures; }

int EngineDebugDraw::FindFeature(std::string_view name) const {
  for (int i = 0; i < kNumFeatures; ++i) {
    if (name == kFeatures[i].name) return i;
  }
  // The -1 fails IsFeatureIndex, so passing an unknown name's result on to EnableFeature only logs
  // a warning.
  return -1;
}

std::string_view EngineDebugDraw::GetFeatureName(int index) const {
  return IsFeatureIndex(index) ? kFeatures[index].name : "";
}

std::string_view EngineDebugDraw::GetFeatureDescription(int index) const {
  return IsFeatureIndex(index) ? kFeatures[index].description : "";
}

bool EngineDebugDraw::IsFeatureEnabled(int index) const { return IsFeatureIndex(index) && _features[index]; }

void EngineDebugDraw::EnableFeature(int index, bool enable) {
  if (!IsFeatureIndex(index)) {
    KELVO_ENGINE_LOG_WARNING("Debug draw feature index %d is out of range [0, %d) and is ignored.", index,
                             kNumFeatures);
    return;
  }
  _features[index] = enable;
}

DebugDrawData EngineDebugDraw::GatherData() {
  // Starting from fresh buffers invalidates the views returned by the previous call, and leaves
  // the result empty when drawing is off.
  _buffers = Buffers{};
  if (_enabled && !_scene.IsDestroyed()) {
    for (int i = 0; i < kNumFeatures; ++i) {
      if (_features[i]) kFeatures[i].generate(_scene, *this, _buffers);
    }
  }
  DebugDrawData data;
  // Views are taken only after all generators have run, because a later push_back could reallocate
  // a vector and leave its view dangling.
  data.lineVertices.positions = ViewOf(_buffers.linePositions);
  data.lineVertices.colors = ViewOf(_buffers.lineColors);
  data.spheres.positions = ViewOf(_buffers.spherePositions);
  data.spheres.radii = ViewOf(_buffers.sphereRadii);
  data.spheres.colors = ViewOf(_buffers.sphereColors);
  return data;
}

void EngineDebugDraw::EnableActor(ActorHandle actor, bool enable, Error& error) {
  if (_scene.IsDestroyed()) {
    KELVO_SET_ERROR(error, "The scene has been destroyed.");
  } else if (!actor.IsValid()) {
    KELVO_SET_ERROR(error, "The actor handle is invalid.");
  } else if (_scene.GetActor(actor) == nullptr) {
    KELVO_SET_ERROR(error, "The actor handle does not identify an actor of this scene.");
  } else if (enable) {
    // Only hidden actors are stored, so enabling one that was not hidden, or hiding one twice,
    // changes nothing.
    _hiddenActors.erase(actor.value);
  } else {
    _hiddenActors.insert(actor.value);
  }
}

void EngineDebugDraw::Retire() {
  _enabled = false;
  // Reassigning rather than clearing keeps one entry per feature, so valid indices can still be
  // read afterwards.
  _features.assign(kNumFeatures, false);
  _hiddenActors.clear();
  _buffers = Buffers{};
}

}  // namespace engine
}  // namespace kelvo
