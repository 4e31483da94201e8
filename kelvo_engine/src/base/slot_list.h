#pragma once
// The bodies of a world by index (rigid bodies, soft bodies, rods and shells, articulated bodies).
// A live body is an allocation of its own that never moves; destroying it frees that allocation and
// points its slot at one of the list's dead bodies (alive = false, nothing owned), so a destroyed slot
// reads as an inert body until a new body takes it. The list keeps its freed slots, and Reuse hands
// them to new bodies (most recently freed first), appending only when none is free: the slot count
// never exceeds the most bodies alive at once. push_back always appends.
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

namespace kelvo::physics {

template <typename T, size_t kDeadKinds = 1>
class SlotList {
 public:
  using value_type = T;
  // (Defined where T is complete: the world's members name bodies it only declares.)
  SlotList() : _dead(new T[kDeadKinds]) {
    for (size_t k = 0; k < kDeadKinds; ++k) _dead[k].alive = false;
  }
  ~SlotList() {
    for (T* body : _slots) {
      if (!IsDeadBody(body)) delete body;
    }
  }
  SlotList(const SlotList&) = delete;
  SlotList& operator=(const SlotList&) = delete;

  size_t size() const { return _slots.size(); }
  bool empty() const { return _slots.empty(); }
  T& operator[](size_t i) { return *_slots[i]; }
  const T& operator[](size_t i) const { return *_slots[i]; }

  // Appends a live body; returns its index.
  size_t push_back(std::unique_ptr<T> body) {
    _slots.push_back(nullptr);  // grows first, so that a failure here leaks nothing
    _slots.back() = body.release();
    return _slots.size() - 1;
  }
  // Places a live body in a freed slot, or appends it when no slot is free; returns its index.
  size_t Reuse(std::unique_ptr<T> body) {
    if (_free.empty()) return push_back(std::move(body));
    const size_t i = _free.back();
    _free.pop_back();
    _slots[i] = body.release();
    return i;
  }
  // The number of freed slots Reuse can still hand out.
  size_t NumFree() const { return _free.size(); }
  // Frees the body of slot i, which from now on reads as dead body `kind` (kinds keep what a
  // destroyed slot must still tell, e.g. a static rigid body's flag) until Reuse takes it again.
  void Free(size_t i, size_t kind = 0) {
    if (IsDeadBody(_slots[i])) return;
    _free.reserve(_free.size() + 1);  // first, so that a failure here changes nothing
    delete _slots[i];
    _slots[i] = &_dead[kind];
    _free.push_back(i);
  }
  // The dead body of `kind`, to set what it tells (once, before any slot uses it).
  T& DeadBody(size_t kind) { return _dead[kind]; }

  template <typename Ref, typename Base>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = Ref*;
    using reference = Ref&;
    explicit Iterator(Base it) : _it(it) {}
    Ref& operator*() const { return **_it; }
    Ref* operator->() const { return *_it; }
    Iterator& operator++() {
      ++_it;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++_it;
      return old;
    }
    bool operator==(const Iterator& other) const { return _it == other._it; }
    bool operator!=(const Iterator& other) const { return _it != other._it; }

   private:
    Base _it;
  };
  using iterator = Iterator<T, typename std::vector<T*>::const_iterator>;
  using const_iterator = Iterator<const T, typename std::vector<T*>::const_iterator>;
  iterator begin() { return iterator(_slots.cbegin()); }
  iterator end() { return iterator(_slots.cend()); }
  const_iterator begin() const { return const_iterator(_slots.cbegin()); }
  const_iterator end() const { return const_iterator(_slots.cend()); }

 private:
  bool IsDeadBody(const T* body) const {
    for (size_t k = 0; k < kDeadKinds; ++k) {
      if (body == &_dead[k]) return true;
    }
    return false;
  }

  std::vector<T*> _slots;  // live bodies (owned) or one of _dead
  std::vector<size_t> _free;  // the dead slots, most recently freed last
  std::unique_ptr<T[]> _dead;  // kDeadKinds of them
};

}  // namespace kelvo::physics
