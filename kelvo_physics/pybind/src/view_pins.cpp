#include "view_pins.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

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

PinRegistry& Registry() {
  static PinRegistry* registry = new PinRegistry();  // outlives every view, even at exit
  return *registry;
}

struct Pin {
  Pin(py::handle owner, const void* begin, size_t bytes)
      : owner(py::reinterpret_borrow<py::object>(owner)),
        entry(Registry().Add(reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(begin) + bytes)) {}
  ~Pin() { Registry().Remove(entry); }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  py::object owner;
  PinRegistry::Map::iterator entry;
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

void* AcquireRawPin(const void* begin, size_t bytes) { return new Pin(py::none(), begin, bytes); }

void ReleaseRawPin(void* pin) { delete static_cast<Pin*>(pin); }

}  // namespace kelvo::pyb
