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
  std::unique_lock<std::mutex> lock(kept.mutex);
  if (kept.pointerHolders == 0) return;
  if (kept.pointerHolders > 1) {
    --kept.pointerHolders;
    return;
  }
  // The last holder frees the kept records, in rounds, still counting as a holder meanwhile: a record's
  // destructor may let go of another record's last reference (an actor its scene's, a scene its actors'),
  // which is then kept for the next round instead of freed at once, so that no record is freed while it
  // is still listed here.
  while (!kept.records.empty()) {
    std::vector<const CountedRecord*> doomed;
    doomed.swap(kept.records);
    lock.unlock();
    // A record may be listed twice (a container's element read it back into a new reference meanwhile,
    // which went again) or be referred to again. The unreferenced ones are chosen before any is freed:
    // nothing can reach them any more, so freeing one never changes another's count.
    std::sort(doomed.begin(), doomed.end());
    doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
    std::erase_if(doomed, [](const CountedRecord* record) {
      return record->_refs.load(std::memory_order_acquire) != 0;
    });
    for (const CountedRecord* record : doomed) delete record;
    lock.lock();
  }
  --kept.pointerHolders;
}

}  // namespace kelvo
