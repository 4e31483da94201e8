/*
 * Serves the reference shape and contact layer for two actor classes, casting itself to the
 * derived actor and asking for its live body on every call. The templates are defined in this
 * source file, so only the two instantiations at the end can be linked.
 */
#include "api/engine_layered_body_actor.h"

#include "api/engine_rod_actor.h"
#include "api/scene_impl.h"
#include "world/body.h"

namespace kelvo::engine {

template <class Derived, class Base>
ShapeHandle LayeredBodyActor<Derived, Base>::GetReferenceShape(Error& error) const {
  const Derived& self = static_cast<const Derived&>(*this);
  return self.Body(error) != nullptr ? AddContextShapeHandle(self.ReferenceShape(), error) : ShapeHandle{};
}

template <class Derived, class Base>
std::string_view LayeredBodyActor<Derived, Base>::GetContactLayer() const {
  const Derived& self = static_cast<const Derived&>(*this);
  // The signature has no error to fill, so a destroyed actor just yields an empty name.
  Error error;
  const auto* body = self.Body(error);
  return body != nullptr ? self._scene.LayerName(body->Layer()) : std::string_view();
}

template <class Derived, class Base>
void LayeredBodyActor<Derived, Base>::SetContactLayer(std::string_view layer) {
  Derived& self = static_cast<Derived&>(*this);
  Error error;
  auto* body = self.Body(error);
  uint32_t index = 0;
  // A layer name that the scene cannot resolve leaves the body's layer as it was.
  if (body != nullptr && self._scene.ActorLayerIndex(layer, index)) body->SetLayer(index);
}

template class LayeredBodyActor<EngineSoftActor>;
template class LayeredBodyActor<EngineRodShellActor, DofActor<EngineRodShellActor>>;

}  // namespace kelvo::engine
