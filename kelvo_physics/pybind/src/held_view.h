#pragma once
// Results of engine calls that point into engine memory (spans, view records such as MeshDataView),
// as the bindings return them: HeldView<R>. The Python object made for the value holds every range
// the value points into (HoldViewedMemory), and the value's shared owner when it has one (shape
// data), for as long as it lives; so does every span, NumPy array or buffer made from it, since each
// keeps that object alive. Destroying the actor, constraint or scene, or the engine outgrowing the
// array, leaves such a view with the last values instead of freed memory. A span of pointers to
// counted records (actors, constraints) also counts as a holder of raw record pointers while it lives
// (kelvo::HoldRecordPointers), so that the records its elements name stay readable. The Python
// signature shows R.

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "kelvo/counted_record.h"
#include "kelvo_core/utils/span.h"
#include "view_fields.h"
#include "view_pins.h"

namespace kelvo::pyb {

template <typename R>
struct HeldView {
  template <typename V>
    requires(std::is_constructible_v<R, V &&> && !std::is_same_v<std::remove_cvref_t<V>, HeldView>)
  HeldView(V&& v, std::shared_ptr<const void> keep = nullptr) : value(std::forward<V>(v)), owner(std::move(keep)) {}

  R value;
  std::shared_ptr<const void> owner;  // keeps memory alive that the allocator does not supply
};

}  // namespace kelvo::pyb

namespace pybind11::detail {

// Whether R is a span of pointers to counted records.
template <typename R>
constexpr bool kSpanOfRecordPointers = false;
template <typename T>
constexpr bool kSpanOfRecordPointers<kelvo::PySpan<T>> =
    std::is_pointer_v<std::remove_const_t<T>> &&
    std::is_base_of_v<kelvo::CountedRecord, std::remove_cv_t<std::remove_pointer_t<std::remove_const_t<T>>>>;

template <typename R>
struct type_caster<kelvo::pyb::HeldView<R>> {
  static constexpr auto name = make_caster<R>::name;

  static handle cast(const kelvo::pyb::HeldView<R>& src, return_value_policy, handle parent) {
    object result = reinterpret_steal<object>(make_caster<R>::cast(src.value, return_value_policy::copy, parent));
    if (!result) return handle();
    kelvo::pyb::HoldViewedMemory(result, src.value);
    if (src.owner) {
      auto* keep = new std::shared_ptr<const void>(src.owner);
      capsule keeper(keep, [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
      keep_alive_impl(result, keeper);
    }
    if constexpr (kSpanOfRecordPointers<R>) {
      kelvo::HoldRecordPointers();
      static char token;
      capsule holder(&token, [](void*) { kelvo::ReleaseRecordPointers(); });
      keep_alive_impl(result, holder);
    }
    return result.release();
  }
};

}  // namespace pybind11::detail
