// A child process that a test starts, talks to with signals, watches
// through its output and waits for with a time limit: the real binary
// (spawn) or a function of the test program in a forked child (fork_call).
//
// Standard output and standard error are read by a thread of this object
// as they come, so a test can wait for a line while the child runs. The
// destructor kills a child that is still running and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::test {

struct ProcessEnd {
  bool exited = false;  // ended by exit; else by a signal
  int code = -1;        // exit status when exited
  int signal = 0;       // terminating signal otherwise
  [[nodiscard]] bool exited_with(int status) const { return exited && code == status; }
  [[nodiscard]] std::string describe() const;
};

// Environment changes for a spawned child: a value sets, nothing unsets.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class RunningProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with the test's
  // environment changed by `env`.
  static std::unique_ptr<RunningProcess> spawn(const std::vector<std::string>& argv, const EnvChanges& env = {});
  // Forks; the child runs `body` and _exits with its result.
  static std::unique_ptr<RunningProcess> fork_call(const std::function<int()>& body);

  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void send_signal(int signal) const;

  // The end of the child within `timeout`, or nothing while it still runs.
  std::optional<ProcessEnd> wait(std::chrono::milliseconds timeout);
  // When the child ended (steady clock); valid once wait() saw the end.
  [[nodiscard]] std::chrono::steady_clock::time_point ended_at() const { return ended_at_; }

  // Standard output and error so far.
  [[nodiscard]] std::string output() const;
  [[nodiscard]] std::string errors() const;
  // Waits until standard output or error holds `needle`, at most `timeout`.
  bool wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Closes the test's end of the child's standard output: its next write
  // there fails (EPIPE).
  void close_output_reader();

 private:
  RunningProcess() = default;
  void start_reader(int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::optional<ProcessEnd> end_;
  std::chrono::steady_clock::time_point ended_at_{};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  bool close_out_ = false;
  std::thread reader_;
};

// The number of descriptors a process has open (from /proc), -1 if unknown.
int open_descriptor_count(pid_t pid);
// Resident set size in KiB (from /proc), -1 if unknown.
long resident_kib(pid_t pid);
// User plus system CPU time in clock ticks (from /proc), -1 if unknown.
long long cpu_ticks(pid_t pid);

}  // namespace morvane::test
