#pragma once
// The query registrations of one engine object: outstanding handles by value, registrations per
// type, and whether a step has computed a type's data since it was first registered. Handle values
// come from one process-wide counter and are never reused.

#include <atomic>
#include <cstdint>
#include <map>

#include "kelvo/actor_enums.h"
#include "kelvo/handles.h"

namespace kelvo::engine {

class QueryRegistry {
 public:
  static constexpr size_t kNumTypes = size_t(QueryType::COUNT);

  QueryHandle Register(QueryType type) {
    static std::atomic<uint64_t> nextValue{1};
    QueryHandle handle;
    handle.value = nextValue.fetch_add(1);
    _queries[handle.value] = type;
    if (_count[size_t(type)]++ == 0) _ready[size_t(type)] = false;
    return handle;
  }
  void Cancel(QueryHandle handle) {
    auto it = _queries.find(handle.value);
    if (it == _queries.end()) return;
    const size_t type = size_t(it->second);
    _queries.erase(it);
    if (--_count[type] == 0) _ready[type] = false;
  }
  bool IsRegistered(QueryType type) const { return _count[size_t(type)] > 0; }
  // Registered and computed by a step since.
  bool IsReady(QueryType type) const { return IsRegistered(type) && _ready[size_t(type)]; }
  // The data of one registered type was computed.
  void MarkComputed(QueryType type) { _ready[size_t(type)] = _count[size_t(type)] > 0; }
  // A step computed the data of every registered type.
  void MarkComputed() {
    for (size_t t = 0; t < kNumTypes; ++t) _ready[t] = _count[t] > 0;
  }

 private:
  std::map<uint64_t, QueryType> _queries;
  int _count[kNumTypes] = {};
  bool _ready[kNumTypes] = {};
};

}  // namespace kelvo::engine
