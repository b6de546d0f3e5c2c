// CProc: process start time, executable directory, thread and processor queries, engine threads.
#include <gtest/gtest.h>
#include <sched.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "trace/base/clocks.h"
#include "trace/base/proc.h"

namespace {

TEST(ProcTest, ProcessTimeIsThisProcessesStart) {
  uint32_t high = 1, low = 1;
  EXPECT_FALSE(CProc::Get_Process_Time(nullptr, &low));
  EXPECT_FALSE(CProc::Get_Process_Time(&high, nullptr));
  EXPECT_EQ(low, 1u);  // nothing written

  ASSERT_TRUE(CProc::Get_Process_Time(&high, &low));
  uint64_t start = (static_cast<uint64_t>(high) << 32) | low;
  uint64_t now = Get_System_Time_100ns();
  EXPECT_LE(start, now + 2 * kPerformanceFrequency);
  // This test binary started within the last hour (generous: emulated runs are slow).
  EXPECT_GT(start + 3600 * kPerformanceFrequency, now);

  uint32_t high2 = 0, low2 = 0;
  ASSERT_TRUE(CProc::Get_Process_Time(&high2, &low2));
  EXPECT_EQ(high2, high);
  EXPECT_EQ(low2, low);
}

TEST(ProcTest, ProcessPathIsTheExecutablesDirectory) {
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  std::string expected(exe);
  expected.erase(expected.rfind('/') + 1);

  struct Case {
    size_t size;
    bool ok;
  };
  for (Case c :
       {Case{4096, true}, Case{33, expected.size() < 29}, Case{32, false}, Case{3, false}}) {
    SCOPED_TRACE(c.size);
    std::string buffer(c.size + 8, '#');
    EXPECT_EQ(CProc::Get_Process_Path(buffer.data(), c.size), c.ok);
    EXPECT_STREQ(buffer.c_str(), c.ok ? expected.c_str() : "./");
    EXPECT_EQ(buffer[c.size], '#');  // nothing written past the buffer
  }
  char tiny[2] = {'#', '#'};
  EXPECT_FALSE(CProc::Get_Process_Path(tiny, 2));  // "./" does not fit: empty text
  EXPECT_EQ(tiny[0], 0);
  EXPECT_FALSE(CProc::Get_Process_Path(nullptr, 100));
}

TEST(ProcTest, ThreadIdIsTheKernelOne) {
  EXPECT_EQ(CProc::Get_Thread_ID(), static_cast<uint32_t>(getpid()));  // main thread
  uint32_t other = 0;
  std::thread thread([&] { other = CProc::Get_Thread_ID(); });
  thread.join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, CProc::Get_Thread_ID());
}

// A thread pinned to one processor is told that processor, for each processor it may run on.
TEST(ProcTest, CpuIsTheOneTheThreadRunsOn) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::thread thread([&] {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
      EXPECT_EQ(CProc::Get_CPU(), static_cast<uint32_t>(cpu));
    }
  });
  thread.join();
}

// An engine thread starts with the application's asynchronous signals blocked and faults
// deliverable, in the batch scheduling class from its first step, and runs its routine with its
// argument; the starting thread's own mask and class stay as they were.
TEST(ProcTest, AnEngineThreadStartsMaskedAndInTheBatchClass) {
  struct sSeen {
    int policy = -1;
    bool async_blocked = false;
    bool faults_open = false;
  } seen;
  auto routine = [](void* handed) -> void* {
    auto* seen = static_cast<sSeen*>(handed);
    seen->policy = sched_getscheduler(0);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    seen->async_blocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
                          sigismember(&mask, SIGUSR1) == 1;
    seen->faults_open = sigismember(&mask, SIGSEGV) == 0 && sigismember(&mask, SIGBUS) == 0 &&
                        sigismember(&mask, SIGABRT) == 0;
    return handed;
  };
  sigset_t before, after;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  const int policy_before = sched_getscheduler(0);

  pthread_t thread;
  ASSERT_TRUE(CProc::Start_Thread(&thread, routine, &seen));
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, &seen);
  EXPECT_EQ(seen.policy, SCHED_BATCH);
  EXPECT_TRUE(seen.async_blocked);
  EXPECT_TRUE(seen.faults_open);

  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
  EXPECT_EQ(sched_getscheduler(0), policy_before);
}

// Only the normal class becomes the batch class: a thread started from a real-time or idle
// thread keeps what it inherited (an application in a real-time class must not find its sink's
// writer below its own callers). Each case starts from a fresh thread that took the class
// first; a class this process may not take (real-time without the privilege) is left out.
TEST(ProcTest, OnlyTheNormalClassBecomesTheBatchClass) {
  struct sCase {
    const char* name;
    int starting;
    int priority;
    int expected;
  };
  const sCase cases[] = {
      {"normal", SCHED_OTHER, 0, SCHED_BATCH},
      {"batch", SCHED_BATCH, 0, SCHED_BATCH},
      {"idle", SCHED_IDLE, 0, SCHED_IDLE},
      {"fifo", SCHED_FIFO, 1, SCHED_FIFO},
      {"round robin", SCHED_RR, 1, SCHED_RR},
  };
  auto report_class = [](void* policy) -> void* {
    *static_cast<int*>(policy) = sched_getscheduler(0);
    return nullptr;
  };
  for (const sCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool permitted = false;
    bool started = false;
    int policy = -1;
    std::thread starter([&] {
      sched_param priority{};
      priority.sched_priority = c.priority;
      permitted = pthread_setschedparam(pthread_self(), c.starting, &priority) == 0;
      if (!permitted) return;
      pthread_t engine;
      started = CProc::Start_Thread(&engine, report_class, &policy);
      if (started) pthread_join(engine, nullptr);
    });
    starter.join();
    if (!permitted) continue;
    ASSERT_TRUE(started);
    EXPECT_EQ(policy, c.expected);
  }
}

}  // namespace
