// CBackground_Sync: a writer's disk work on a thread of its own - the write-back of what it
// wrote and the fsync and close of the file it rolls away from - so that the writer itself only
// copies into the page cache. Both wait for the disk: a write-back request blocks while the
// disk's queue is full, and an fsync for everything not yet on disk. A buffering sink's writer
// waiting there leaves its buffers full and its producers refused (on a virtual disk under a
// sustained burst, 2 to 60 ms at a time).
//
// Order: a close goes before any later request; a write-back request for a file whose close is
// handed over is dropped (the fsync covers it); consecutive write-back requests of one file
// merge into one. Only one close is in flight: Close_Later waits for the one before, so a file is
// never left unsynced and the descriptors in flight stay bounded.
//
// Ownership: takes every descriptor handed to Close_Later and closes it; a descriptor handed to
// Write_Back stays the caller's, who must not close it before Wait (or Close_Later of it) returns.
// The thread starts with the first request and ends with the destructor, which waits for
// everything handed over. A forked child starts over with no request pending (the parent's are
// the parent's to finish).
//
// Thread-safety: the requests, Wait and the destructor come from one thread at a time (the
// owner's writer, then its close). m_Lock, a leaf, guards the pending requests.
#ifndef TRACE_BASE_BACKGROUND_SYNC_H_
#define TRACE_BASE_BACKGROUND_SYNC_H_

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/types.h>

#include "trace/base/mutex.h"
#include "trace/base/thread_annotations.h"

class CBackground_Sync {
 public:
  CBackground_Sync();
  ~CBackground_Sync();
  CBackground_Sync(const CBackground_Sync&) = delete;
  CBackground_Sync& operator=(const CBackground_Sync&) = delete;

  // Starts the write-back of bytes [from, to) of `handle`; never waits. A hint only: dropped when
  // no thread can be started.
  void Write_Back(int handle, uint64_t from, uint64_t to);
  // fsync and close of `handle` (-1: nothing) once the close handed over before is done; on the
  // calling thread when no thread can be started.
  void Close_Later(int handle);
  // Returns once everything handed over is done.
  void Wait();

  // Test seam: when set, runs on the thread before each fsync. Set it only while nothing is
  // handed over.
  static void (*s_TEST_Before_Sync)();

 private:
  static void* Run(void* self);
  void Loop();
  // Starts the thread unless this process runs it; false when it cannot be started.
  bool Started_Locked() TR_REQUIRES(m_Lock);
  // Sleeps until the thread finished a request (m_Lock is released meanwhile).
  void Wait_Done_Locked() TR_REQUIRES(m_Lock);

  CMutex m_Lock;
  int m_Close TR_GUARDED_BY(m_Lock) = -1;  // handed to Close_Later, not taken yet
  int m_Hint TR_GUARDED_BY(m_Lock) = -1;   // handed to Write_Back, not taken yet
  uint64_t m_Hint_From TR_GUARDED_BY(m_Lock) = 0;
  uint64_t m_Hint_To TR_GUARDED_BY(m_Lock) = 0;
  // What the thread works on, taken from the requests above.
  enum class eWork { eIdle, eWrite_Back, eClose };
  eWork m_Working TR_GUARDED_BY(m_Lock) = eWork::eIdle;
  bool m_Stop TR_GUARDED_BY(m_Lock) = false;
  pid_t m_Started_By TR_GUARDED_BY(m_Lock) = 0;  // the process running m_Thread; 0: none
  pthread_t m_Thread{};  // the owner's thread only (started under m_Lock, joined by the destructor)
  sem_t m_Work{};  // one unit per request handed over; self-synchronised
  sem_t m_Done{};  // one unit per request finished; self-synchronised
};

#endif  // TRACE_BASE_BACKGROUND_SYNC_H_
