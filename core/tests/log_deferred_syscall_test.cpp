// A deferred thread's events make no system call: in a child process the
// logging thread installs a seccomp filter (for itself only) that kills the
// process on any system call but the clock read (normally served by the
// vDSO without entering the kernel) and exit, then logs. The parent sees a
// clean exit, or the SIGSYS of the forbidden call.
#include "morvane/log.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string>

namespace morvane::log {
namespace {

// Kills the process on every system call of this thread but the allowed ones.
bool forbid_system_calls() {
  struct sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_gettime, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // Without SECCOMP_FILTER_FLAG_TSYNC the filter binds the calling thread only.
  return syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

void log_lines(int count) {
  const std::string owned = "a server text";
  for (int i = 0; i < count; ++i) {
    MV_INFO("morvane_client::player", "Audio stream error: {} ({})", owned, i, kv("frames", 480U),
            kv("late_us", -1234567LL));
    MV_WARN("corvella_client::stream", "Hard sync: |age| > 500ms", kv("age_usec", i));
  }
}

// The exit status of a child that runs `body` on its only thread after the
// filter is in place: 0, or the signal that killed it (as 128 + signal).
int run_forbidden(void (*body)()) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!forbid_system_calls()) _exit(100);
    body();
    // Not _exit(): sanitizers make system calls of their own before a call
    // that does not return.
    syscall(__NR_exit_group, 0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(LogDeferredSystemCalls, NonePerEvent) {
  ScopedCapture capture;
  set_thread_deferred(true);
  log_lines(1);  // the call sites' caches and the queue are set up
  // The filter works: a system call kills the child.
  EXPECT_EQ(run_forbidden([] { (void)syscall(__NR_getppid); }), 128 + SIGSYS);
  // Events, enough to fill the queue (the child has no writer) and drop.
  EXPECT_EQ(run_forbidden([] { log_lines(2 * static_cast<int>(detail::kDeferredQueueRecords)); }), 0);
  set_thread_deferred(false);
  flush();
}

}  // namespace
}  // namespace morvane::log
