// What the end-to-end tests share: the built binary, a clean environment
// for it (its own TMPDIR, no bus unless the test starts one, no colours),
// and a small PCM stream to serve.
#pragma once

#include "support/client_environment.hpp"
#include "support/stream_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace morvane::e2e {

using namespace std::chrono_literals;

using test::client_binary;
using test::ClientEnvironment;

// A 440 Hz sine at half scale, 48 kHz stereo, in 20 ms chunks, `seconds` long.
inline test::StreamSource sine_source(double seconds = 2.0, std::uint32_t rate = 48000) {
  return test::pcm_source(rate, 2, seconds, rate / 50, [rate](std::size_t frame, std::size_t) {
    return 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / rate);
  });
}

// Starts the client with `args` in `env` plus `extra` changes.
inline std::unique_ptr<test::RunningProcess> start_client(const ClientEnvironment& env,
                                                          const std::vector<std::string>& args,
                                                          test::EnvChanges extra = {}) {
  std::vector<std::string> argv = {client_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto changes = env.changes();
  changes.insert(changes.end(), extra.begin(), extra.end());
  auto process = test::RunningProcess::spawn(argv, changes);
  EXPECT_TRUE(process) << "cannot start " << client_binary();
  return process;
}

// Runs the client to its end (at most `timeout`).
struct Finished {
  test::ProcessEnd end;
  std::string out;
  std::string err;
};
inline Finished run_client(const ClientEnvironment& env, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout = 20s, test::EnvChanges extra = {}) {
  auto process = start_client(env, args, std::move(extra));
  Finished f;
  if (!process) return f;
  auto end = process->wait(timeout);
  EXPECT_TRUE(end) << "the client did not end within " << timeout.count() << " ms";
  if (end) f.end = *end;
  f.out = process->output();
  f.err = process->errors();
  return f;
}

// Ends the client with SIGTERM and expects a clean exit with status 0.
inline void stop_with_sigterm(test::RunningProcess& client) {
  client.send_signal(SIGTERM);
  auto end = client.wait(10s);
  ASSERT_TRUE(end) << "the client did not end after SIGTERM";
  EXPECT_TRUE(end->exited_with(0)) << end->describe() << "\n" << client.output();
}

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace morvane::e2e
