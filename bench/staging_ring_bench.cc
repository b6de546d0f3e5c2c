// What a staged call pays for the merge that reads its ring: a producer writes the facade call's
// record (53 bytes, a 56-byte entry) into a CStaging_Ring, timing each Reserve, copy and Commit,
// while a consumer takes the ring's records every 150 us as a merge does. Four consumers:
//   - "release": gives the records back unread (what the producer pays with no reader at all);
//   - "read": copies each record out, as a merge's sink copies it;
//   - "read+write": also writes the record's sequence number in the ring, as the merge numbers
//     a record in place;
// each with the consumer on the other processor and on the producer's own (both pinned).
// A line the consumer read, or wrote, must be taken back from the other processor's cache when
// the producer writes it again one lap later; on the producer's own processor it never leaves.
// Per scenario: p50, p99, p99.9 of the producer's call in ns (in steps of the channel timer's
// resolution), and the share of calls over 100 ns, median over --runs runs (default 3). Needs
// two processors for the "other" scenarios.
//
// Usage: staging_ring_bench [--records N] [--runs R]
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "trace/base/clocks.h"
#include "trace/channel/staging_ring.h"
#include "trace/format/trace_format.h"

namespace {

enum class eReader { eRelease, eRead, eRead_Write };
const char* Reader_Name(eReader reader) {
  switch (reader) {
    case eReader::eRelease:
      return "release";
    case eReader::eRead:
      return "read";
    case eReader::eRead_Write:
      return "read+write";
  }
  return "?";
}

bool Pin(int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Per-call latencies in timer ticks: one bin per tick below kBins, the rest counted apart.
class Tick_Bins {
 public:
  static constexpr uint32_t kBins = 4096;
  void Add(uint64_t ticks) {
    if (ticks < kBins) {
      ++m_Bins[ticks];
    } else {
      ++m_Beyond;
    }
    ++m_Count;
  }
  // The q-quantile in ns (kBins ticks when it lies beyond the bins).
  double Percentile_ns(double q, double ticks_per_ns) const {
    const double target = q * static_cast<double>(m_Count);
    double seen = 0;
    for (uint32_t i = 0; i < kBins; ++i) {
      seen += static_cast<double>(m_Bins[i]);
      if (seen >= target) return i / ticks_per_ns;
    }
    return kBins / ticks_per_ns;
  }
  // The share of calls slower than `ns`.
  double Share_Over(double ns, double ticks_per_ns) const {
    const uint64_t limit = static_cast<uint64_t>(ns * ticks_per_ns);
    uint64_t over = m_Beyond;
    for (uint64_t i = limit + 1; i < kBins; ++i) over += m_Bins[i];
    return m_Count == 0 ? 0 : static_cast<double>(over) / static_cast<double>(m_Count);
  }

 private:
  std::vector<uint64_t> m_Bins = std::vector<uint64_t>(kBins, 0);
  uint64_t m_Beyond = 0;
  uint64_t m_Count = 0;
};

struct sFigures {
  double p50 = 0, p99 = 0, p999 = 0, over_100ns = 0;
};

// One run: `records` records through a fresh ring, the consumer pinned to `consumer_cpu`.
sFigures Run(eReader reader, int consumer_cpu, int records) {
  CStaging_Ring* ring = CStaging_Ring::Create();
  if (ring == nullptr) return {};
  // The facade call's record: data header, one integer, "abc" and an empty trailer.
  constexpr uint32_t kRecord = sizeof(sTRTrace_Data) + 8 + 4 + 1;
  uint8_t record[kRecord];
  memset(record, 'x', sizeof(record));
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    Pin(consumer_cpu);
    std::vector<uint8_t> sink(64 * 1024);
    size_t at = 0;
    uint32_t sequence = 0;
    while (!done.load(std::memory_order_acquire)) {
      const timespec pause{0, 150 * 1000};
      nanosleep(&pause, nullptr);
      uint64_t position = ring->Head();
      const uint64_t end = ring->Snapshot();
      if (reader != eReader::eRelease) {
        while (position != end) {
          CStaging_Ring::sEntry* entry = ring->Entry_At(&position);
          auto* data = reinterpret_cast<sTRTrace_Data*>(entry + 1);
          if (reader == eReader::eRead_Write) data->sequence = ++sequence;
          if (at + entry->size > sink.size()) at = 0;
          memcpy(sink.data() + at, data, entry->size);
          at += entry->size;
          position = CStaging_Ring::Next(position, entry);
        }
      }
      ring->Release_To(end);
    }
  });
  Pin(0);
  Tick_Bins bins;
  for (int i = 0; i < records;) {
    const uint64_t before = Channel_Timer();
    uint8_t* out = ring->Reserve(kRecord);
    if (out == nullptr) continue;  // full: the consumer is late; not a call of the figures
    memcpy(out, record, sizeof(record));
    ring->Commit(kRecord, nullptr, before);
    bins.Add(Channel_Timer() - before);
    ++i;
  }
  done.store(true, std::memory_order_release);
  consumer.join();
  ring->Destroy();
  const double ticks_per_ns = static_cast<double>(Channel_Timer_Frequency()) / 1e9;
  return sFigures{bins.Percentile_ns(0.50, ticks_per_ns), bins.Percentile_ns(0.99, ticks_per_ns),
                  bins.Percentile_ns(0.999, ticks_per_ns), bins.Share_Over(100, ticks_per_ns)};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int records = 3000000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--records") == 0) records = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--runs") == 0) runs = atoi(argv[i + 1]);
  }
  if (records <= 0 || runs <= 0) {
    fprintf(stderr, "usage: staging_ring_bench [--records N] [--runs R]\n");
    return 2;
  }
  Channel_Timer_Frequency();  // chooses the processor's counter before the first timed call
  const bool two = std::thread::hardware_concurrency() >= 2;
  printf("%d records of 53 bytes per run, median of %d runs; producer on processor 0\n", records,
         runs);
  printf("%-11s %-9s %8s %8s %9s %11s\n", "consumer", "on", "p50 ns", "p99 ns", "p99.9 ns",
         ">100 ns %");
  for (eReader reader : {eReader::eRelease, eReader::eRead, eReader::eRead_Write}) {
    for (int consumer_cpu : {1, 0}) {
      if (consumer_cpu == 1 && !two) continue;
      std::vector<double> p50, p99, p999, over;
      for (int r = 0; r < runs; ++r) {
        const sFigures figures = Run(reader, consumer_cpu, records);
        p50.push_back(figures.p50);
        p99.push_back(figures.p99);
        p999.push_back(figures.p999);
        over.push_back(100 * figures.over_100ns);
      }
      printf("%-11s %-9s %8.1f %8.1f %9.1f %11.2f\n", Reader_Name(reader),
             consumer_cpu == 1 ? "other" : "same", Median(p50), Median(p99), Median(p999),
             Median(over));
    }
  }
  return 0;
}
