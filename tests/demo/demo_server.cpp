// morvane-demo-server: plays a demonstration with the real client.
//
//   morvane-demo-server <path of morvane-client> [more client options]
//
// Generates a 20-second FLAC stream (sox and flac), serves it on
// 127.0.0.1 with the loopback test server, starts the client against it
// and ends it with SIGTERM once the stream has been played. Without a
// default ALSA output device (a machine without a sound card) the client
// runs with --player null, and a line says so.
#include "support/process.hpp"
#include "support/stream_server.hpp"

#include <alsa/asoundlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// Whether the default PCM device opens for playback, and why not.
bool default_device_opens(std::string& why) {
  snd_lib_error_set_handler(&quiet_alsa);
  snd_pcm_t* pcm = nullptr;
  const int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    why = snd_strerror(rc);
    return false;
  }
  snd_pcm_close(pcm);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path of morvane-client> [client options]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  constexpr double kSeconds = 20.0;
  morvane::test::TempDir dir;
  morvane::test::StreamSource source;
  try {
    std::printf("Generating a %.0f s FLAC stream (48000 Hz, 16 bits, 2 ch) with sox and flac...\n", kSeconds);
    morvane::test::SignalSpec spec;
    spec.seconds = kSeconds;
    source = morvane::test::make_source("flac", spec, dir.path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot make the demonstration stream: %s (run `make deps`)\n", e.what());
    return 1;
  }
  morvane::test::StreamServer server({.source = source, .loop = false});

  std::vector<std::string> args = {argv[1], server.url()};
  std::string why;
  if (!default_device_opens(why)) {
    std::printf("No default ALSA output device (%s): playing with --player null, so there is no sound.\n", why.c_str());
    args.emplace_back("--player");
    args.emplace_back("null");
  }
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  std::printf("Demo server on %s; starting:", server.url().c_str());
  for (const auto& a : args) std::printf(" %s", a.c_str());
  std::printf("\n");
  std::fflush(stdout);

  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    std::perror("execv");
    ::_exit(127);
  }
  // The stream's length, the client's start and its one-second buffer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds + 3.0);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::printf("The client ended early.\n");
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::printf("The stream is over: stopping the client with SIGTERM.\n");
  std::fflush(stdout);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  server.stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
