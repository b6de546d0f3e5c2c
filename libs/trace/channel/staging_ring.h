// CStaging_Ring: the records one thread staged for one channel while that channel's lock was
// busy, waiting to be merged into the channel's stream.
//
// Layout: a power-of-two byte ring of entries, each an sEntry header (the record's size and the
// descriptor it needs) followed by the complete data record as it will travel, padded to 8
// bytes. An entry never wraps: when the end of the ring has no room for it, a skip mark fills the
// rest and the entry starts at the beginning. Positions count bytes since creation and never
// wrap in practice (64 bits).
//
// Thread-safety: one producer at a time, the thread holding the ring (Reserve/Commit), and one
// consumer at a time, whoever holds the channel's lock (Snapshot/Entry_At/Next/Release_To). The
// producer publishes an entry by storing the tail with release order after writing it; the
// consumer frees space by storing the head with release order after it no longer reads it.
// Neither blocks the other.
//
// Ownership: a ring is held by its channel and by at most one producer thread. A thread lets go
// when it ends (or gives its slot to another channel's ring); its records stay and are still
// delivered, and the next thread of the channel that needs a ring adopts this one, so a process
// whose threads come and go keeps as many rings per channel as it has threads staging at once.
// The channel lets go when it dies, freeing the records' memory at once; whoever lets go second
// frees the ring. Adopt and both releases are atomic on m_Holders (acquire and release order, so
// an adopting producer sees what the last one left in the producer's fields).
#ifndef TRACE_CHANNEL_STAGING_RING_H_
#define TRACE_CHANNEL_STAGING_RING_H_

#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#include "trace/base/prefetch.h"

class CTRTrace_Desc;

class CStaging_Ring {
 public:
  struct sEntry {
    uint32_t size;  // bytes of the record that follows; kSkip: nothing until the ring's end
    uint32_t reserved;
    CTRTrace_Desc* desc;
  };
  static constexpr uint32_t kSkip = UINT32_MAX;
  static constexpr uint32_t kBytes = 512 * 1024;
  // The largest record a ring takes; larger ones go the locked way.
  static constexpr uint32_t kMax_Record = kBytes / 32;
  // How far ahead of the entry it reserves the producer claims the ring's lines for writing. A
  // merge reads every record, and numbers it in place, on whatever processor holds the channel
  // lock, so one lap later the lines the producer writes again often sit in another processor's
  // cache. A store that finds its line there waits for it (with the merge on the other processor
  // of a 2-core machine, one call in 20 to 50 took 2-3x its usual time); the hardware's own
  // prefetcher fetches for reading, not for writing, and stops at every page. Claimed 1 KB
  // ahead, about 18 entries of a short record, a line has arrived by the time it is written.
  static constexpr uint32_t kClaim_Ahead = 1024;
  // The stride of the producer's check points (Crossed_Check_Point), a power of two: an eighth
  // of the ring, or about 1,170 entries of a short record. What a producer does at a check point
  // (read the consumer's head, whose line each merge rewrites) waits for another processor, so
  // check points are kept rarer than one call in a thousand (at a stride of 4 KB they made
  // about 400 of each thread's 2,300 calls over 120 ns in a four-thread burst).
  static constexpr uint64_t kCheck_Bytes = 64 * 1024;

  // A ring held by its channel and by the calling thread, or null when memory is short.
  static CStaging_Ring* Create();
  // Frees a ring no other thread has seen.
  void Destroy();
  // The calling thread becomes the producer of a ring no thread holds; false when one does. The
  // caller holds a reference to the channel, so the channel still holds the ring.
  bool Adopt() {
    uint32_t expected = kChannel_Holds;
    return m_Holders.compare_exchange_strong(expected, kChannel_Holds | kProducer_Holds,
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed);
  }
  // The producer lets go: the ring waits for another thread to adopt it, or is freed when its
  // channel let go already. The caller touches the ring no more.
  void Release_Producer();
  // The channel lets go (it dies; nothing merges any more): the records' memory is freed now,
  // the ring when its producer let go too. The caller touches the ring no more.
  void Release_Channel();

  // Producer: room for a record of `size` bytes (<= kMax_Record), or null when the ring is too
  // full. Nothing is visible to the consumer until Commit.
  uint8_t* Reserve(uint32_t size) {
    const uint64_t need = Entry_Bytes(size);
    uint64_t tail = m_Tail.load(std::memory_order_relaxed);
    uint32_t offset = static_cast<uint32_t>(tail & (kBytes - 1));
    const uint64_t skip = offset + need > kBytes ? kBytes - offset : 0;
    if (tail + skip + need - m_Head_Seen > kBytes) {
      m_Head_Seen = m_Head.load(std::memory_order_acquire);
      if (tail + skip + need - m_Head_Seen > kBytes) return nullptr;
    }
    if (skip != 0) {
      Entry_At_Offset(offset)->size = kSkip;
      tail += skip;
      offset = 0;
    }
    m_Reserved_Tail = tail;
    // Every line the entry spans, kClaim_Ahead further on (entries follow each other, so each
    // line of the ring is claimed once a lap).
    for (uint64_t line = 0; line < need; line += 64)
      Prefetch_For_Write(m_Data + ((offset + kClaim_Ahead + line) & (kBytes - 1)));
    return m_Data + offset + sizeof(sEntry);
  }
  // Producer: publishes the record just written at Reserve's pointer.
  // `timer` is the record's, kept as the ring's newest (Newest_Timer).
  void Commit(uint32_t size, CTRTrace_Desc* desc, uint64_t timer) {
    sEntry* entry = Entry_At_Offset(static_cast<uint32_t>(m_Reserved_Tail & (kBytes - 1)));
    entry->size = size;
    entry->desc = desc;
    m_Newest_Timer.store(timer, std::memory_order_relaxed);
    m_Tail.store(m_Reserved_Tail + Entry_Bytes(size), std::memory_order_release);
  }
  // Any thread: the timer of the newest record committed (0 before the first; a hint).
  uint64_t Newest_Timer() const { return m_Newest_Timer.load(std::memory_order_relaxed); }
  // Producer: true when everything it committed was merged.
  bool Empty_For_Producer() const {
    return m_Head.load(std::memory_order_acquire) == m_Tail.load(std::memory_order_relaxed);
  }
  // Any thread: true when published records wait (a hint; exact for the consumer).
  bool Waiting() const {
    return m_Head.load(std::memory_order_relaxed) != m_Tail.load(std::memory_order_acquire);
  }
  // Producer: true when the entry committed last holds a multiple of kCheck_Bytes among its
  // positions: once per kCheck_Bytes of records, whatever their sizes.
  bool Crossed_Check_Point() const {
    return ((m_Reserved_Tail - 1) ^ (m_Tail.load(std::memory_order_relaxed) - 1)) >= kCheck_Bytes;
  }
  // Producer: true when more than `bytes` wait to be merged (the consumer's head is read again
  // only when its last known value says so).
  bool Waiting_More_Than(uint64_t bytes) {
    const uint64_t tail = m_Tail.load(std::memory_order_relaxed);
    if (tail - m_Head_Seen <= bytes) return false;
    m_Head_Seen = m_Head.load(std::memory_order_acquire);
    return tail - m_Head_Seen > bytes;
  }

  // Consumer: the first unread position and the end of what is published now.
  uint64_t Head() const { return m_Head.load(std::memory_order_relaxed); }
  uint64_t Snapshot() const { return m_Tail.load(std::memory_order_acquire); }
  // Consumer: the entry at `position` (< a snapshot), past a skip mark if one lies there.
  sEntry* Entry_At(uint64_t* position) {
    sEntry* entry = Entry_At_Offset(static_cast<uint32_t>(*position & (kBytes - 1)));
    if (entry->size == kSkip) {
      *position += kBytes - (*position & (kBytes - 1));
      entry = Entry_At_Offset(0);
    }
    return entry;
  }
  static uint64_t Next(uint64_t position, const sEntry* entry) {
    return position + Entry_Bytes(entry->size);
  }
  // Consumer: gives back everything before `position`.
  void Release_To(uint64_t position) { m_Head.store(position, std::memory_order_release); }

 private:
  static constexpr uint32_t kChannel_Holds = 1;
  static constexpr uint32_t kProducer_Holds = 2;

  explicit CStaging_Ring(uint8_t* data) : m_Data(data) {}

  static uint64_t Entry_Bytes(uint32_t size) { return (sizeof(sEntry) + size + 7u) & ~7ull; }
  sEntry* Entry_At_Offset(uint32_t offset) { return reinterpret_cast<sEntry*>(m_Data + offset); }

  uint8_t* const m_Data;  // kBytes, 8-byte aligned; freed by Release_Channel
  // Who holds the ring: kChannel_Holds and kProducer_Holds bits.
  std::atomic<uint32_t> m_Holders{kChannel_Holds | kProducer_Holds};
  // The consumer's line: written at each merge, read by the producer only when it seems full.
  alignas(64) std::atomic<uint64_t> m_Head{0};
  // The producer's line.
  alignas(64) std::atomic<uint64_t> m_Tail{0};
  std::atomic<uint64_t> m_Newest_Timer{0};
  uint64_t m_Head_Seen = 0;      // producer's last read of m_Head
  uint64_t m_Reserved_Tail = 0;  // producer: where the reserved entry starts
};

#endif  // TRACE_CHANNEL_STAGING_RING_H_
