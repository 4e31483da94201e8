#pragma once

#include <cstdint>
#include <string_view>

#include "kelvo/handles.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// Debug-draw primitives. Every array is a view (pointer and count) of memory owned elsewhere:
// the engine's buffers for gathered data, valid until the next GatherData or change of the scene.
// The arrays are PySpans, the span type of view records, so the records bind like any other.

// Sphere i has centre positions[i], radius radii[i] and color colors[i].
struct DebugDrawSpheres {
  PySpan<const Real3> positions;
  PySpan<const double> radii;
  PySpan<const Color> colors;
};

// A line list: vertices 2k and 2k+1 form segment k; colors[i] belongs to vertex i.
struct DebugDrawLineVertices {
  PySpan<const Real3> positions;
  PySpan<const Color> colors;
};

struct DebugDrawData {
  DebugDrawLineVertices lineVertices;
  DebugDrawSpheres spheres;
};

// Equality compares the viewed elements (IEEE == for numbers), never the addresses.
bool operator==(const DebugDrawSpheres& a, const DebugDrawSpheres& b);
bool operator==(const DebugDrawLineVertices& a, const DebugDrawLineVertices& b);
bool operator==(const DebugDrawData& a, const DebugDrawData& b);

// The debug-visualisation switchboard of one scene: a master switch (off by default), named
// features switched one by one, per-actor switches, and the gathering of the primitives.
class DebugDraw {
 public:
  virtual ~DebugDraw() = default;

  virtual bool IsEnabled() const = 0;
  virtual void Enable(bool enable) = 0;
  virtual int GetNumFeatures() const = 0;
  // The index of the feature of exactly this name, or -1.
  virtual int FindFeature(std::string_view name) const = 0;
  // Name and description of a feature; an index out of range gives an empty text.
  virtual std::string_view GetFeatureName(int index) const = 0;
  virtual std::string_view GetFeatureDescription(int index) const = 0;
  // False for an index out of range.
  virtual bool IsFeatureEnabled(int index) const = 0;
  // An index out of range is ignored (a warning is logged).
  virtual void EnableFeature(int index, bool enable) = 0;
  // The primitives of every enabled feature; empty while the master switch is off.
  virtual DebugDrawData GatherData() = 0;
  virtual void EnableActor(ActorHandle actor, bool enable, Error& error) = 0;
};

}  // namespace kelvo
