#include "trace/base/background_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "trace/base/proc.h"

void (*CBackground_Sync::s_TEST_Before_Sync)() = nullptr;

namespace {

void Sync_And_Close(int handle) {
  if (CBackground_Sync::s_TEST_Before_Sync != nullptr) CBackground_Sync::s_TEST_Before_Sync();
  fsync(handle);
  close(handle);
}

void Wait_For(sem_t* semaphore) {
  while (sem_wait(semaphore) != 0 && errno == EINTR) {
  }
}

}  // namespace

CBackground_Sync::CBackground_Sync() {
  sem_init(&m_Work, 0, 0);
  sem_init(&m_Done, 0, 0);
}

CBackground_Sync::~CBackground_Sync() {
  bool join;
  {
    CMutexGuard guard(&m_Lock);
    join = m_Started_By == getpid();
    m_Stop = true;
  }
  if (join) {
    Wait();
    sem_post(&m_Work);
    pthread_join(m_Thread, nullptr);
  }
  sem_destroy(&m_Work);
  sem_destroy(&m_Done);
}

bool CBackground_Sync::Started_Locked() {
  const pid_t self = getpid();
  if (m_Started_By == self) return true;
  if (m_Started_By != 0) {
    // A forked child: the thread and its requests are the parent's. Start over.
    m_Close = -1;
    m_Hint = -1;
    m_Working = eWork::eIdle;
    m_Started_By = 0;
    sem_destroy(&m_Work);
    sem_destroy(&m_Done);
    sem_init(&m_Work, 0, 0);
    sem_init(&m_Done, 0, 0);
  }
  // As every engine thread: a signal handler that closes the sink must not run here, where its
  // Close would wait for this very thread.
  if (!CProc::Start_Thread(&m_Thread, Run, this)) return false;
  m_Started_By = self;
  return true;
}

void CBackground_Sync::Wait_Done_Locked() {
  m_Lock.Unlock();
  Wait_For(&m_Done);
  m_Lock.Lock();
}

void CBackground_Sync::Write_Back(int handle, uint64_t from, uint64_t to) {
  if (handle == -1 || to <= from) return;
  {
    CMutexGuard guard(&m_Lock);
    if (!Started_Locked()) return;
    if (m_Hint == handle) {
      m_Hint_To = to;
    } else {
      m_Hint = handle;
      m_Hint_From = from;
      m_Hint_To = to;
    }
  }
  sem_post(&m_Work);
}

void CBackground_Sync::Close_Later(int handle) {
  if (handle == -1) return;
  bool started;
  {
    CMutexGuard guard(&m_Lock);
    started = Started_Locked();
    if (started) {
      while (m_Close != -1 || m_Working == eWork::eClose) Wait_Done_Locked();
      m_Close = handle;
      if (m_Hint == handle) m_Hint = -1;
    }
  }
  if (started) {
    sem_post(&m_Work);
  } else {
    Sync_And_Close(handle);
  }
}

void CBackground_Sync::Wait() {
  CMutexGuard guard(&m_Lock);
  if (m_Started_By != getpid()) return;
  while (m_Close != -1 || m_Hint != -1 || m_Working != eWork::eIdle) Wait_Done_Locked();
}

void* CBackground_Sync::Run(void* self) {
  static_cast<CBackground_Sync*>(self)->Loop();
  return nullptr;
}

void CBackground_Sync::Loop() {
  for (;;) {
    Wait_For(&m_Work);
    for (;;) {
      int close_handle = -1;
      int hint = -1;
      uint64_t from = 0;
      uint64_t to = 0;
      {
        CMutexGuard guard(&m_Lock);
        if (m_Close != -1) {
          close_handle = m_Close;
          m_Close = -1;
          m_Working = eWork::eClose;
        } else if (m_Hint != -1) {
          hint = m_Hint;
          from = m_Hint_From;
          to = m_Hint_To;
          m_Hint = -1;
          m_Working = eWork::eWrite_Back;
        } else if (m_Stop) {
          return;
        } else {
          break;
        }
      }
      if (close_handle != -1) {
        Sync_And_Close(close_handle);
      } else {
        sync_file_range(hint, static_cast<off64_t>(from), static_cast<off64_t>(to - from),
                        SYNC_FILE_RANGE_WRITE);
      }
      {
        CMutexGuard guard(&m_Lock);
        m_Working = eWork::eIdle;
      }
      sem_post(&m_Done);
    }
  }
}
