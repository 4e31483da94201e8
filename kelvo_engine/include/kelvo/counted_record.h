#pragma once
// Engine records that count references (actors, scene constraints): CountedRecord, the counted
// reference CountedRef<T>, and the holders of raw record pointers.

#include <atomic>
#include <cstdint>
#include <utility>

namespace kelvo {

// Raw record pointers held without a reference by something that may outlive the records'
// destruction (a binding's container of actor or constraint pointers): while any holder is counted,
// records whose last reference went are kept, and they are freed when the count returns to zero.
void HoldRecordPointers();
void ReleaseRecordPointers();

// A record freed when its last reference goes (see HoldRecordPointers). It starts with one
// reference, its owner's.
class CountedRecord {
 public:
  CountedRecord() = default;
  CountedRecord(const CountedRecord&) = delete;
  CountedRecord& operator=(const CountedRecord&) = delete;
  virtual ~CountedRecord() = default;

  // One more reference, and one less: the last one frees the record.
  void AddRef() const { _refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() const;

 private:
  friend void ReleaseRecordPointers();
  mutable std::atomic<uint32_t> _refs{1};
};

// A counted reference to a record (null or one reference).
template <typename T>
class CountedRef {
 public:
  CountedRef() = default;
  // A new reference to `record` (may be null).
  explicit CountedRef(T* record) : _record(record) {
    if (_record) _record->AddRef();
  }
  // Takes over a reference the caller holds (a new record's first one).
  static CountedRef Adopt(T* record) {
    CountedRef ref;
    ref._record = record;
    return ref;
  }
  CountedRef(const CountedRef& other) : CountedRef(other._record) {}
  CountedRef(CountedRef&& other) noexcept : _record(other._record) { other._record = nullptr; }
  CountedRef& operator=(CountedRef other) noexcept {
    std::swap(_record, other._record);
    return *this;
  }
  ~CountedRef() {
    if (_record) _record->Release();
  }
  T* get() const { return _record; }
  T* operator->() const { return _record; }
  T& operator*() const { return *_record; }
  explicit operator bool() const { return _record != nullptr; }

 private:
  T* _record = nullptr;
};

}  // namespace kelvo
