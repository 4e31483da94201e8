#pragma once
// Engine objects that belong to a context (the experimental solvers and dynamics terms): created
// by a function that hands out a plain pointer, ended by the matching destroy function or with the
// context. Lookups compare addresses only, so a stale or foreign pointer is never dereferenced.

#include <map>
#include <memory>
#include <mutex>

namespace kelvo {

class ContextObject {
 public:
  virtual ~ContextObject() = default;
};

class ContextObjects {
 public:
  ContextObjects() = default;
  ContextObjects(const ContextObjects&) = delete;
  ContextObjects& operator=(const ContextObjects&) = delete;

  // Takes `object`, known from now on under `key` (the address its users see); returns `key`.
  template <typename T>
  T* Add(T* key, std::unique_ptr<ContextObject> object) {
    std::lock_guard<std::mutex> lock(_mutex);
    _objects[key] = std::move(object);
    return key;
  }
  bool Contains(const void* key) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return key != nullptr && _objects.count(key) != 0;
  }
  // Destroys the object known under `key`; false (and nothing done) when there is none.
  bool Remove(const void* key) {
    std::unique_ptr<ContextObject> doomed;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _objects.find(key);
      if (it == _objects.end()) return false;
      doomed = std::move(it->second);
      _objects.erase(it);
    }
    return true;  // destroyed outside the lock
  }

 private:
  mutable std::mutex _mutex;
  std::map<const void*, std::unique_ptr<ContextObject>> _objects;
};

}  // namespace kelvo
