#pragma once
// The engine's scenes and their debug drawing.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/scene.h"
#include "physics/world.h"

namespace kelvo::engine {

class EngineScene;

class EngineDebugDraw final : public DebugDraw {
 public:
  explicit EngineDebugDraw(EngineScene& scene);

  bool IsEnabled() const override { return _enabled; }
  void Enable(bool enable) override;
  int GetNumFeatures() const override;
  int FindFeature(std::string_view name) const override;
  std::string_view GetFeatureName(int index) const override;
  std::string_view GetFeatureDescription(int index) const override;
  bool IsFeatureEnabled(int index) const override;
  void EnableFeature(int index, bool enable) override;
  DebugDrawData GatherData() override;
  void EnableActor(ActorHandle actor, bool enable, Error& error) override;

  // Primitive buffers, refilled by every GatherData.
  struct Buffers {
    std::vector<Real3> linePositions;
    std::vector<Color> lineColors;
    std::vector<Real3> spherePositions;
    std::vector<double> sphereRadii;
    std::vector<Color> sphereColors;
  };

  // Switches everything off and frees the buffers (the scene was destroyed).
  void Retire();

 private:
  EngineScene& _scene;
  bool _enabled = false;
  std::vector<bool> _features;
  Buffers _buffers;
};

class EngineScene final : public Scene {
 public:
  EngineScene(SceneHandle handle, std::string name);

  SceneHandle GetHandle() const override { return _handle; }
  const char* GetName() const override { return _name.c_str(); }
  DebugDraw& GetDebugDraw() override { return _debugDraw; }

  bool IsDestroyed() const { return _destroyed.load(); }
  // Frees the scene's contents; the shell stays as a tombstone.
  void MarkDestroyed();

  // The rigid-body world, or null once destroyed.
  physics::PhysicsWorld* GetWorld() { return _world.get(); }

 private:
  SceneHandle _handle;
  std::string _name;
  std::atomic<bool> _destroyed{false};
  std::unique_ptr<physics::PhysicsWorld> _world;
  EngineDebugDraw _debugDraw;
};

// Scene shells are never freed before the process ends, so that a stale pointer held by a
// binding object always reaches a tombstone. Returns the new shell.
EngineScene* AllocateScene(SceneHandle handle, std::string name);

}  // namespace kelvo::engine
