#pragma once

#include "kelvo/debug_draw.h"
#include "kelvo/handles.h"

namespace kelvo {

// A collection of actors and constraints that is stepped to advance the simulation. Scenes
// are created and destroyed by the context. A destroyed scene stays allocated for the rest of
// the process as an inert tombstone: its handle and name still read back, its debug drawing
// is switched off and draws nothing, and every operation that would change it fails with
// "The scene has been destroyed.".
class Scene {
 public:
  virtual ~Scene() = default;

  virtual SceneHandle GetHandle() const = 0;
  // The UTF-8 name given at creation (never null).
  virtual const char* GetName() const = 0;
  virtual DebugDraw& GetDebugDraw() = 0;
};

}  // namespace kelvo
