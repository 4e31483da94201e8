#include <map>

#include "view_record_binder.h"

namespace kelvo::pyb {

namespace {

// Keepers by field address. Only touched with the interpreter lock held.
std::map<uintptr_t, py::object>& Keepers() {
  static auto* keepers = new std::map<uintptr_t, py::object>();  // outlives every record object
  return *keepers;
}

}  // namespace

void SetFieldKeeper(const void* field, py::object keeper) {
  const auto key = reinterpret_cast<uintptr_t>(field);
  if (keeper.is_none()) {
    Keepers().erase(key);
  } else {
    Keepers()[key] = std::move(keeper);
  }
}

py::object GetFieldKeeper(const void* field) {
  auto it = Keepers().find(reinterpret_cast<uintptr_t>(field));
  return it == Keepers().end() ? py::object(py::none()) : it->second;
}

void DropFieldKeepers(const void* begin, size_t bytes) {
  const auto b = reinterpret_cast<uintptr_t>(begin);
  auto& keepers = Keepers();
  // Taken out first: releasing a keeper may run arbitrary deallocation code.
  std::vector<py::object> doomed;
  for (auto it = keepers.lower_bound(b); it != keepers.end() && it->first < b + bytes;) {
    doomed.push_back(std::move(it->second));
    it = keepers.erase(it);
  }
}

std::vector<std::pair<size_t, py::object>> GetFieldKeepers(const void* begin, size_t bytes) {
  const auto b = reinterpret_cast<uintptr_t>(begin);
  std::vector<std::pair<size_t, py::object>> result;
  for (auto it = Keepers().lower_bound(b); it != Keepers().end() && it->first < b + bytes; ++it) {
    result.emplace_back(it->first - b, it->second);
  }
  return result;
}

}  // namespace kelvo::pyb
