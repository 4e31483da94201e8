#pragma once
// Holders of the Python objects that reach engine scenes, actors and constraints. A Scene, Actor or
// Constraint object holds a counted reference (kelvo::CountedRef), so that the record of a destroyed
// scene, actor or constraint lives while a Python object refers to it and is freed when the last one goes. An object
// that owns raw actor or constraint pointers (a DynamicArrayActor, a DynamicArrayConstraint, an
// AddToSceneResult) counts as a holder of raw pointers (kelvo::HoldRecordPointers) while it lives:
// meanwhile no destroyed record is freed.
#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "kelvo/actor.h"

namespace kelvo {

template <typename T>
class RecordPointersHolder {
 public:
  explicit RecordPointersHolder(T* value) : _value(value) { HoldRecordPointers(); }
  RecordPointersHolder(RecordPointersHolder&& other) noexcept : _value(std::move(other._value)) {
    _counted = std::exchange(other._counted, false);
  }
  RecordPointersHolder(const RecordPointersHolder&) = delete;
  RecordPointersHolder& operator=(const RecordPointersHolder&) = delete;
  ~RecordPointersHolder() {
    _value.reset();
    if (_counted) ReleaseRecordPointers();
  }
  T* get() const { return _value.get(); }
  // Stops counting (an object that never holds a pointer, e.g. an empty default argument).
  void Forget() {
    if (std::exchange(_counted, false)) ReleaseRecordPointers();
  }

 private:
  std::unique_ptr<T> _value;
  bool _counted = true;
};

// Forget() for the holder of `object`, an instance of the class bound for T.
template <typename T>
void ForgetRecordPointers(pybind11::handle object) {
  auto* instance = reinterpret_cast<pybind11::detail::instance*>(object.ptr());
  auto holder = instance->get_value_and_holder(pybind11::detail::get_type_info(typeid(T)));
  if (holder.holder_constructed()) holder.template holder<RecordPointersHolder<T>>().Forget();
}

}  // namespace kelvo

PYBIND11_DECLARE_HOLDER_TYPE(T, kelvo::CountedRef<T>, true)
PYBIND11_DECLARE_HOLDER_TYPE(T, kelvo::RecordPointersHolder<T>)
