#pragma once
// Holders of the Python objects that reach engine actors. An Actor object holds a counted reference
// (kelvo::ActorRef), so that the record of a destroyed actor lives while a Python object refers to it
// and is freed when the last one goes. An object that owns raw actor pointers (a DynamicArrayActor,
// an AddToSceneResult) counts as a holder of raw pointers (kelvo::HoldActorPointers) while it lives:
// meanwhile no destroyed actor's record is freed.
#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "kelvo/actor.h"

namespace kelvo {

template <typename T>
class ActorPointersHolder {
 public:
  explicit ActorPointersHolder(T* value) : _value(value) { HoldActorPointers(); }
  ActorPointersHolder(ActorPointersHolder&& other) noexcept : _value(std::move(other._value)) {
    _counted = std::exchange(other._counted, false);
  }
  ActorPointersHolder(const ActorPointersHolder&) = delete;
  ActorPointersHolder& operator=(const ActorPointersHolder&) = delete;
  ~ActorPointersHolder() {
    _value.reset();
    if (_counted) ReleaseActorPointers();
  }
  T* get() const { return _value.get(); }
  // Stops counting (an object that never holds a pointer, e.g. an empty default argument).
  void Forget() {
    if (std::exchange(_counted, false)) ReleaseActorPointers();
  }

 private:
  std::unique_ptr<T> _value;
  bool _counted = true;
};

// Forget() for the holder of `object`, an instance of the class bound for T.
template <typename T>
void ForgetActorPointers(pybind11::handle object) {
  auto* instance = reinterpret_cast<pybind11::detail::instance*>(object.ptr());
  auto holder = instance->get_value_and_holder(pybind11::detail::get_type_info(typeid(T)));
  if (holder.holder_constructed()) holder.template holder<ActorPointersHolder<T>>().Forget();
}

}  // namespace kelvo

PYBIND11_DECLARE_HOLDER_TYPE(T, kelvo::ActorRef<T>, true)
PYBIND11_DECLARE_HOLDER_TYPE(T, kelvo::ActorPointersHolder<T>)
