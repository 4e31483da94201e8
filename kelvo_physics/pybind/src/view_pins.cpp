#include "view_pins.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kelvo_core/utils/memory_holds.h"

namespace kelvo::pyb {

namespace {

struct PinRange {
  uintptr_t begin;
  uintptr_t end;
};

// Live pins keyed by their start address. Guarded by its own mutex: pins are usually taken
// and released with the interpreter lock held, but buffer releases may come from any thread
// that holds the lock, and a mutex costs nothing here.
class PinRegistry {
 public:
  using Map = std::multimap<uintptr_t, uintptr_t>;

  Map::iterator Add(uintptr_t begin, uintptr_t end) {
    std::lock_guard<std::mutex> lock(_mutex);
    _longest = std::max(_longest, end - begin);
    return _pins.emplace(begin, end);
  }

  void Remove(Map::iterator it) {
    std::lock_guard<std::mutex> lock(_mutex);
    _pins.erase(it);
    if (_pins.empty()) _longest = 0;
  }

  bool Overlaps(uintptr_t begin, uintptr_t end) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_pins.empty()) return false;
    // Only pins that start at most `_longest` bytes before `begin` can reach into the range.
    const uintptr_t from = begin > _longest ? begin - _longest : 0;
    for (auto it = _pins.lower_bound(from); it != _pins.end() && it->first < end; ++it) {
      if (it->second > begin || (it->first == it->second && it->first >= begin)) return true;
    }
    return false;
  }

  size_t Size() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _pins.size();
  }

 private:
  std::mutex _mutex;
  Map _pins;
  uintptr_t _longest = 0;
};

// One registry per process, outliving every view, even at exit. It lives in pybind11's shared
// data, so every extension module built from this file (the test probes too) pins and checks the
// same memory ranges. First reached with the interpreter lock held.
PinRegistry& Registry() {
  static PinRegistry* registry = [] {
    constexpr const char* kKey = "kelvo_pin_registry_v1";
    auto* shared = static_cast<PinRegistry*>(py::get_shared_data(kKey));
    return shared ? shared : static_cast<PinRegistry*>(py::set_shared_data(kKey, new PinRegistry()));
  }();
  return *registry;
}

// Reference object -> owner, for as long as the reference object's pin lives. Only touched with
// the interpreter lock held.
std::unordered_map<PyObject*, PyObject*>& ReferenceOwners() {
  static auto* owners = new std::unordered_map<PyObject*, PyObject*>();
  return *owners;
}

struct Pin {
  Pin(py::handle owner, const void* begin, size_t bytes)
      : owner(py::reinterpret_borrow<py::object>(owner)),
        entry(Registry().Add(reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(begin) + bytes)) {}
  ~Pin() {
    if (reference) ReferenceOwners().erase(reference);
    Registry().Remove(entry);
  }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  py::object owner;
  PinRegistry::Map::iterator entry;
  PyObject* reference = nullptr;  // the reference object this pin makes a child of `owner`
};

}  // namespace

bool IsPinned(const void* begin, size_t bytes) {
  const auto b = reinterpret_cast<uintptr_t>(begin);
  return Registry().Overlaps(b, b + bytes);
}

size_t GetNumPins() { return Registry().Size(); }

void CheckNotPinned(const void* begin, size_t bytes, const char* what) {
  if (begin != nullptr && IsPinned(begin, bytes)) {
    throw py::buffer_error(std::string(what) +
                           " while views of it exist (element views, iterators, spans, buffers or NumPy arrays); "
                           "release them first.");
  }
}

py::capsule MakePin(py::handle owner, const void* begin, size_t bytes) {
  auto* pin = new Pin(owner, begin, bytes);
  return py::capsule(pin, [](void* p) { delete static_cast<Pin*>(p); });
}

void AttachPin(py::handle view, py::handle owner, const void* begin, size_t bytes) {
  py::capsule pin = MakePin(owner, begin, bytes);
  py::detail::keep_alive_impl(view, pin);
}

void AttachReference(py::handle view, py::handle owner, const void* begin, size_t bytes) {
  auto* pin = new Pin(owner, begin, bytes);
  py::capsule capsule(pin, [](void* p) { delete static_cast<Pin*>(p); });
  if (owner && !owner.is_none() && ReferenceOwners().emplace(view.ptr(), owner.ptr()).second) {
    pin->reference = view.ptr();
  }
  py::detail::keep_alive_impl(view, capsule);
}

void AttachMemoryHold(py::handle view, const void* begin, size_t bytes) {
  void* hold = HoldMemory(begin, bytes);
  if (hold == nullptr) return;
  py::capsule capsule(hold, [](void* h) { ReleaseMemoryHold(h); });
  py::detail::keep_alive_impl(view, capsule);
}

py::handle RootOwner(py::handle obj) {
  const auto& owners = ReferenceOwners();
  for (size_t depth = 0; obj && depth < 10000; ++depth) {
    const auto it = owners.find(obj.ptr());
    if (it == owners.end()) break;
    obj = it->second;
  }
  return obj;
}

void KeepWithOwner(py::handle writer, py::handle keeper) {
  if (!writer || !keeper || writer.is_none() || keeper.is_none()) return;
  const py::handle root = RootOwner(writer);
  const py::handle kept = RootOwner(keeper);
  if (root.is(kept)) return;  // an object never keeps itself
  py::detail::keep_alive_impl(root, kept);
}

py::object FindPythonObject(const void* pointer, const std::type_info& type) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (!info) return py::object();
  return py::reinterpret_steal<py::object>(
      py::detail::find_registered_python_instance(const_cast<void*>(pointer), info));
}

py::object DecodeUtf8(const char* data, size_t size) {
  PyObject* s = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

void* AcquireRawPin(const void* begin, size_t bytes) { return new Pin(py::none(), begin, bytes); }

void ReleaseRawPin(void* pin) { delete static_cast<Pin*>(pin); }

}  // namespace kelvo::pyb
