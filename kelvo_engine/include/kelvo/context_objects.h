#pragma once
// Engine objects that belong to a context (the experimental solvers and dynamics terms): created
// by a function that hands out a plain pointer, ended by the matching destroy function or with the
// context. Lookups compare addresses only, so a stale or foreign pointer is never dereferenced.
// An ended object is retired, not freed: it releases what it holds and stays allocated as an
// inert tombstone for the rest of the process, so that a caller still holding its pointer gets an
// Error from it instead of reading freed memory.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvo {

class ContextObject {
 public:
  virtual ~ContextObject() = default;
  // Called once when the object ends (destroy function or end of the context): releases what it
  // holds; every later use must fail with an Error.
  virtual void Retire() = 0;
};

class ContextObjects {
 public:
  ContextObjects() = default;
  ContextObjects(const ContextObjects&) = delete;
  ContextObjects& operator=(const ContextObjects&) = delete;
  ~ContextObjects() {
    std::map<const void*, std::unique_ptr<ContextObject>> doomed;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      doomed.swap(_objects);
    }
    for (auto& entry : doomed) Bury(std::move(entry.second));
  }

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
  // The object known under `key`, or null (never dereferences `key`).
  ContextObject* Find(const void* key) const {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _objects.find(key);
    return it == _objects.end() ? nullptr : it->second.get();
  }
  // Calls `f` with each object (under the registry's lock: `f` must not use the registry).
  template <typename F>
  void ForEach(F&& f) const {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& entry : _objects) f(entry.second.get());
  }
  // Retires the object known under `key`; false (and nothing done) when there is none.
  bool Remove(const void* key) {
    std::unique_ptr<ContextObject> doomed;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _objects.find(key);
      if (it == _objects.end()) return false;
      doomed = std::move(it->second);
      _objects.erase(it);
    }
    Bury(std::move(doomed));  // retired outside the lock
    return true;
  }

 private:
  // Retires the object and keeps it for the rest of the process.
  static void Bury(std::unique_ptr<ContextObject> object) {
    object->Retire();
    static std::mutex mutex;
    static auto* graveyard = new std::vector<std::unique_ptr<ContextObject>>();  // never freed
    std::lock_guard<std::mutex> lock(mutex);
    graveyard->push_back(std::move(object));
  }

  mutable std::mutex _mutex;
  std::map<const void*, std::unique_ptr<ContextObject>> _objects;
};

}  // namespace kelvo
