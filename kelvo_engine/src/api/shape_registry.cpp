/*
 * Hands out handles to immutable shape data and keeps an optional cache of shapes by file key. Add
 * stores the data under a fresh number and returns a handle that holds a lease; when the last copy
 * of the handle goes, the lease removes the entry. Leases refer to the shared State weakly, so
 * they may outlive the registry. One mutex guards both the handles and the cache, and removed data
 * is kept in locals that die after the lock is released.
 */
#include "api/shape_registry.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace kelvo::engine {

namespace {

// Shared by all registries in the process, so a handle from one registry does not match an entry
// of another.
std::atomic<uint64_t> g_nextShapeValue{1};

}  // namespace

struct ShapeRegistry::State {
  struct Entry {
    std::shared_ptr<const ShapeData> data;
    // Only compared for identity, never dereferenced, so it does not keep the lease alive.
    const void* lease = nullptr;
  };
  struct CacheEntry {
    FileCacheKey key;
    std::shared_ptr<const ShapeData> data;
  };

  mutable std::mutex mutex;
  std::map<uint64_t, Entry> handles;
  bool cacheEnabled = false;
  std::vector<CacheEntry> cache;

  // Removes the entry of `value` if it belongs to `lease`; returns the data to destroy later.
  std::shared_ptr<const ShapeData> Drop(uint64_t value, const void* lease) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = handles.find(value);
    if (it == handles.end() || it->second.lease != lease) return nullptr;
    std::shared_ptr<const ShapeData> data = std::move(it->second.data);
    handles.erase(it);
    return data;
  }
};

namespace {

struct ShapeLease {
  std::shared_ptr<const ShapeData> data;
  uint64_t value = 0;
  std::weak_ptr<ShapeRegistry::State> registry;

  ~ShapeLease() {
    // If the registry is gone there is nothing to remove. After an explicit Release the entry is
    // missing and Drop does nothing.
    if (auto state = registry.lock()) state->Drop(value, this);
  }
};

// Compares bytes, not numbers: 0.0 and -0.0 count as different, while a NaN matches an identical
// NaN, so such a key can still be found again.
bool SameBits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace

bool FileCacheKey::operator==(const FileCacheKey& other) const {
  return path == other.path && SameBits(&scale, &other.scale, sizeof(scale)) &&
         SameBits(&transform.rotation, &other.transform.rotation, sizeof(transform.rotation)) &&
         SameBits(&transform.translation, &other.transform.translation, sizeof(transform.translation));
}

ShapeRegistry::ShapeRegistry() : _state(std::make_shared<State>()) {}

ShapeRegistry::~ShapeRegistry() {
  // Taken out under the lock, destroyed after it: leases that die meanwhile find no entry.
  std::map<uint64_t, State::Entry> handles;
  std::vector<State::CacheEntry> cache;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    handles.swap(_state->handles);
    cache.swap(_state->cache);
  }
}

ShapeHandle ShapeRegistry::Add(std::shared_ptr<const ShapeData> data) {
  auto lease = std::make_shared<ShapeLease>();
  lease->data = data;
  lease->value = g_nextShapeValue.fetch_add(1);
  lease->registry = _state;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->handles[lease->value] = State::Entry{std::move(data), lease.get()};
  }
  // Read before the lease is moved, since the order in which the arguments below are evaluated is
  // not fixed.
  const uint64_t value = lease->value;
  return ShapeHandle(value, std::move(lease));
}

void ShapeRegistry::Release(const ShapeHandle& handle) {
  if (!handle.shape) return;
  const auto* lease = static_cast<const ShapeLease*>(handle.shape.get());
  // Only the registry's reference goes. The lease keeps its own, so GetData still works on the
  // released handle.
  std::shared_ptr<const ShapeData> doomed = _state->Drop(lease->value, lease);
}

int ShapeRegistry::GetNumShapes() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return static_cast<int>(_state->handles.size());
}

std::shared_ptr<const ShapeData> ShapeRegistry::GetData(const ShapeHandle& handle) {
  if (!handle.shape) return nullptr;
  return static_cast<const ShapeLease*>(handle.shape.get())->data;
}

void ShapeRegistry::EnableFileCache(bool enable) {
  // Declared before the lock, so it is destroyed after the unlock and shapes are not freed while
  // the mutex is held.
  std::vector<State::CacheEntry> doomed;
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->cacheEnabled = enable;
  if (!enable) doomed.swap(_state->cache);
}

bool ShapeRegistry::IsFileCacheEnabled() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->cacheEnabled;
}

void ShapeRegistry::ClearFileCache() {
  std::vector<State::CacheEntry> doomed;
  std::lock_guard<std::mutex> lock(_state->mutex);
  doomed.swap(_state->cache);
}

void ShapeRegistry::ClearFileFromCache(std::string_view path) {
  std::vector<State::CacheEntry> kept;
  std::vector<State::CacheEntry> doomed;
  std::lock_guard<std::mutex> lock(_state->mutex);
  for (State::CacheEntry& entry : _state->cache) {
    (entry.key.path == path ? doomed : kept).push_back(std::move(entry));
  }
  _state->cache.swap(kept);
}

std::shared_ptr<const ShapeData> ShapeRegistry::FindCached(const FileCacheKey& key) const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  if (!_state->cacheEnabled) return nullptr;
  for (const State::CacheEntry& entry : _state->cache) {
    if (entry.key == key) return entry.data;
  }
  return nullptr;
}

void ShapeRegistry::AddCached(const FileCacheKey& key, std::shared_ptr<const ShapeData> data) {
  // Takes the replaced shape out of the entry, to be freed after the unlock like the other removed
  // data.
  std::shared_ptr<const ShapeData> doomed;
  std::lock_guard<std::mutex> lock(_state->mutex);
  if (!_state->cacheEnabled) return;
  for (State::CacheEntry& entry : _state->cache) {
    if (entry.key == key) {
      doomed = std::exchange(entry.data, std::move(data));
      return;
    }
  }
  _state->cache.push_back({key, std::move(data)});
}

size_t ShapeRegistry::GetNumCachedFiles() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->cache.size();
}

}  // namespace kelvo::engine
