// Prefetch_For_Write: asks the calling processor to fetch the cache line holding `address` for
// writing, so that a store there a little later finds the line in its own cache, owned. A hint:
// it never faults, whatever the address, and changes nothing a program can observe.
#ifndef TRACE_BASE_PREFETCH_H_
#define TRACE_BASE_PREFETCH_H_

inline void Prefetch_For_Write(const void* address) {
#if defined(__x86_64__)
  // The write form by hand: the compiler emits a read prefetch unless the whole build targets a
  // processor with the write form, and a line fetched for reading must still be taken from
  // another processor's cache when it is written. Processors without the write form execute
  // the instruction as a no-op.
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address, 1, 3);
#endif
}

#endif  // TRACE_BASE_PREFETCH_H_
