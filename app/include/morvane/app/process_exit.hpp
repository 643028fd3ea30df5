// How the process ends.
//
// Every exit path of the program ends with _exit, after pushing out what
// is still buffered (the log, including lines that the audio thread left
// for the log writer, and stdio). No static destructor runs: the audio
// output and D-Bus threads may still be running at that moment, and a
// destructor racing them could crash a process that is ending cleanly.
#pragma once

#include <chrono>

namespace morvane::app {

// Flushes the log and stdio, then _exit(status). Unbounded when a sink
// blocks (the watchdog bounds that once a signal has started it).
[[noreturn]] void exit_process(int status) noexcept;

// Runs `last_words` (a log line, flushes) on a thread of its own and waits
// for it at most `deadline`, then _exit(status) whatever it is doing: a log
// sink stuck on a pipe nobody drains cannot hold the process.
[[noreturn]] void exit_process_bounded(int status, void (*last_words)() noexcept,
                                       std::chrono::milliseconds deadline) noexcept;

}  // namespace morvane::app
