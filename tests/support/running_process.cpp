/*
 * Starts child processes, either by posix_spawnp of a program or by forking to run a function,
 * with standard output and error sent into close-on-exec pipes that one reader thread drains into
 * strings under a mutex. The reader notifies the condition variable after each read, so
 * wait_for_text and wait can block until output arrives, and a wake pipe lets another thread
 * interrupt its poll to close the output pipe. wait polls waitpid without blocking and caches the
 * end. The destructor kills and reaps an unreaped child before joining the reader. Three free
 * functions read counters of any pid from /proc.
 */
#include "support/running_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace morvane::test {

std::string ProcessEnd::describe() const {
  if (exited) return "exit status " + std::to_string(code);
  return "signal " + std::to_string(signal);
}

namespace {

// Entries of environ without '=' are dropped, and changes apply in order, so a later change to the
// same name wins. The result is sorted by name because it comes from a std::map; for example, a
// change {PATH, nullopt} leaves no PATH entry at all.
std::vector<std::string> changed_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::unique_ptr<RunningProcess> RunningProcess::spawn(const std::vector<std::string>& argv, const EnvChanges& env) {
  std::unique_ptr<RunningProcess> p(new RunningProcess());
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child except for the dup2 copies on descriptors 1
  // and 2, since dup2 clears that flag on the target.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null, so a child that reads input sees end of file at once instead
  // of sharing the test's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The child starts with SIGINT and SIGTERM at their default action and
  // unblocked, whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // SIGPIPE is put back to its default action as well, so the runner's setting for it is not
  // inherited.
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  // args holds raw pointers into argv's strings, so argv must outlive the spawn call; the
  // const_cast only meets the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto env_text = changed_environment(env);
  std::vector<char*> envp;
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawnp searches PATH when args[0] has no slash; rc is an error number, not errno.
  const int rc = ::posix_spawnp(&p->pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are already closed here, so the reader sees end of file once the child
  // side closes its copies. On a failed spawn the read ends go too.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return nullptr;
  }
  p->start_reader(out_pipe[0], err_pipe[0]);
  return p;
}

std::unique_ptr<RunningProcess> RunningProcess::fork_call(const std::function<int()>& body) {
  std::unique_ptr<RunningProcess> p(new RunningProcess());
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return nullptr;
  // Flushing every stdio stream before fork keeps buffered text from being written twice, once by
  // each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // 99 is the exit status when body throws.
    int status = 99;
    try {
      status = body();
    } catch (...) {
    }
    // _exit skips atexit handlers and static destructors of the copied test program, so stdio
    // buffers are flushed by hand first.
    std::fflush(nullptr);
    ::_exit(status);
  }
  p->pid_ = pid;
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  p->start_reader(out_pipe[0], err_pipe[0]);
  return p;
}

void RunningProcess::start_reader(int out_fd, int err_fd) {
  out_fd_ = out_fd;
  err_fd_ = err_fd;
  // Without a wake pipe both ends are -1: poll ignores a negative descriptor, and close requests
  // are then seen only at the 1-second poll timeout.
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) wake_fd_[0] = wake_fd_[1] = -1;
  reader_ = std::thread([this] {
    char buf[65536];
    // The thread works on its own copies of the descriptors and sets each to -1 when its pipe
    // ends; it exits once both are -1.
    int out = out_fd_, err = err_fd_;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // close_out_ is checked every round, so close_output_reader and the destructor take effect
        // at the next poll wake-up.
        if (close_out_ && out >= 0) {
          ::close(out);
          out = -1;
        }
      }
      if (out < 0 && err < 0) break;
      pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
      if (::poll(fds, 3, 1000) < 0 && errno != EINTR) break;
      // Drains one wake byte, so the next poll does not return at once again.
      if (fds[2].revents != 0) {
        char c;
        (void)::read(wake_fd_[0], &c, 1);
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        // Makes one read per ready pipe per round. POLLHUP also sets revents, and the read then
        // returns 0.
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lock(mutex_);
        if (n > 0) {
          (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(fds[i].fd);
          (i == 0 ? out : err) = -1;
        }
        changed_.notify_all();
      }
    }
    // A final notification lets waiters re-check after both pipes have ended.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
}

RunningProcess::~RunningProcess() {
  // Only a child that wait() has not reaped is killed; waitpid then reaps it so no zombie is left.
  if (!end_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) {
    // A grandchild may hold the pipes open: stop reading regardless.
    {
      std::lock_guard lock(mutex_);
      close_out_ = true;
    }
    // Wakes the reader's poll so it sees close_out_ at once.
    if (wake_fd_[1] >= 0) (void)::write(wake_fd_[1], "x", 1);
    // The reader ends once both pipes are at their end; a stuck grandchild
    // holding them is killed with its process group by the test itself.
    reader_.join();
  }
  if (wake_fd_[0] >= 0) ::close(wake_fd_[0]);
  if (wake_fd_[1] >= 0) ::close(wake_fd_[1]);
}

void RunningProcess::send_signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<ProcessEnd> RunningProcess::wait(std::chrono::milliseconds timeout) {
  if (end_) return end_;
  // A zero timeout still makes one waitpid check; otherwise it retries every 2 ms until the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_at_ = std::chrono::steady_clock::now();
      ProcessEnd end;
      end.exited = WIFEXITED(status);
      // code is -1 after a signal, and signal is 0 after a normal exit.
      end.code = end.exited ? WEXITSTATUS(status) : -1;
      end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      end_ = end;
      // Let the reader take what the child wrote last.
      std::unique_lock lock(mutex_);
      // Waits at most 200 ms for one reader notification, which does not by itself mean both pipes
      // are drained.
      changed_.wait_for(lock, std::chrono::milliseconds(200));
      return end_;
    }
    // r is 0 while the child runs; an error other than EINTR gives nothing, like a timeout.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string RunningProcess::output() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string RunningProcess::errors() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool RunningProcess::wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked first, so text already received returns true at once; both streams
  // are searched separately.
  return changed_.wait_for(lock, timeout, [&] {
    return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos;
  });
}

void RunningProcess::close_output_reader() {
  {
    std::lock_guard lock(mutex_);
    close_out_ = true;
  }
  if (wake_fd_[1] >= 0) (void)::write(wake_fd_[1], "x", 1);
}

int open_descriptor_count(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) {
    // Skips "." and "..". Reading its own pid also counts the descriptor opendir holds.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // strtol skips the spaces after "VmRSS:" and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may contain spaces or ')'. Searching for the last ')'
  // and skipping ") " starts at field 3, which makes utime field 14 and stime field 15.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long long utime = -1, stime = -1;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::atoll(f.c_str());
    if (i == 15) {
      stime = std::atoll(f.c_str());
      break;
    }
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

}  // namespace morvane::test
