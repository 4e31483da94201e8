// The lifetime of counted records (actors, scene constraints): references, and the records kept while
// raw record pointers are held.
#include <algorithm>
#include <mutex>
#include <vector>

#include "kelvo/counted_record.h"

namespace kelvo {

namespace {

// The records whose last reference went while raw pointers were held, and the count of holders.
struct KeptCountedRecords {
  std::mutex mutex;
  size_t pointerHolders = 0;
  std::vector<const CountedRecord*> records;
};

KeptCountedRecords& KeptRecords() {
  static auto* kept = new KeptCountedRecords();  // never freed: references may go during exit
  return *kept;
}

}  // namespace

void CountedRecord::Release() const {
  if (_refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  KeptCountedRecords& kept = KeptRecords();
  {
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.pointerHolders > 0) {
      kept.records.push_back(this);
      return;
    }
  }
  delete this;
}

void HoldRecordPointers() {
  KeptCountedRecords& kept = KeptRecords();
  std::lock_guard<std::mutex> lock(kept.mutex);
  ++kept.pointerHolders;
}

void ReleaseRecordPointers() {
  KeptCountedRecords& kept = KeptRecords();
  std::vector<const CountedRecord*> doomed;
  {
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.pointerHolders == 0 || --kept.pointerHolders > 0) return;
    doomed.swap(kept.records);
  }
  // A record may be listed twice (a container's element read it back into a new reference meanwhile,
  // which went again) or be referred to again; nothing can reach an unreferenced one any more.
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  for (const CountedRecord* record : doomed) {
    if (record->_refs.load(std::memory_order_acquire) == 0) delete record;
  }
}

}  // namespace kelvo
