#pragma once
// LayeredBodyActor: what the actors made of one body of their scene's world that keeps its own
// contact layer index (soft bodies, rods and shells) answer alike: the reference shape and the
// contact layer. `Derived` (EngineSoftActor, EngineRodShellActor) befriends it and gives Body(error)
// and its setup's shape; the operations are defined once, in engine_layered_body_actor.cpp, for both.
// `Base` is the class it builds on (Actor, or a mixin of operations that derives from it).

#include <string_view>

#include "kelvo/actor.h"

namespace kelvo::engine {

template <class Derived, class Base = Actor>
class LayeredBodyActor : public Base {
 public:
  ShapeHandle GetReferenceShape(Error& error) const override;
  std::string_view GetContactLayer() const override;
  void SetContactLayer(std::string_view layer) override;
};

}  // namespace kelvo::engine
