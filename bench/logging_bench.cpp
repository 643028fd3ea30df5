// Cost of logging: a TRACE event that the filter drops (the per-chunk case),
// and one INFO line through the facade into the file sink against a plain
// write(2) of the same bytes to the same kind of file.
#include "morvane/app/logging.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace morvane;

// A log file of its own under the temporary directory, removed afterwards.
struct TempLog {
  std::filesystem::path path;
  TempLog() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/morvane-logbench-XXXXXX";
    const int fd = ::mkstemp(templ.data());
    if (fd >= 0) ::close(fd);
    path = templ;
  }
  ~TempLog() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// A TRACE line on a target whose level is INFO: the global level check fails.
void BM_TraceDroppedByLevel(benchmark::State& state) {
  log::set_filter(app::TargetLevelFilter::parse_lenient("info"));
  std::int64_t frames = 0;
  for (auto _ : state) {
    MV_TRACE("corvella_client::stream", "Chunk of {} frames", frames, log::kv("age_us", frames * 3));
    benchmark::DoNotOptimize(++frames);
  }
  log::set_filter(nullptr);
}
BENCHMARK(BM_TraceDroppedByLevel);

// A TRACE line on a target left at INFO while another target passes TRACE:
// the global check passes, the call site's cached answer drops it.
void BM_TraceDroppedByTarget(benchmark::State& state) {
  log::set_filter(app::TargetLevelFilter::parse_lenient("info,corvella_client::decoder=trace"));
  std::int64_t frames = 0;
  for (auto _ : state) {
    MV_TRACE("corvella_client::stream", "Chunk of {} frames", frames, log::kv("age_us", frames * 3));
    benchmark::DoNotOptimize(++frames);
  }
  log::set_filter(nullptr);
}
BENCHMARK(BM_TraceDroppedByTarget);

// One INFO line with a message argument and a field, formatted and appended
// to a file by the file sink.
void BM_InfoLineToFileSink(benchmark::State& state) {
  TempLog file;
  auto opened = app::open_log_sink("file:" + file.path.string(), false);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  log::set_sink(opened->sink);
  log::set_filter(app::TargetLevelFilter::parse_lenient("info"));
  for (auto _ : state) {
    MV_INFO("corvella_client::controller", "Connected to {}", "192.168.178.20", log::kv("port", 1704));
  }
  log::set_filter(nullptr);
  log::set_sink(nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(std::filesystem::file_size(file.path)));
}
BENCHMARK(BM_InfoLineToFileSink);

// The same INFO line on a deferred thread (the audio stream thread): the
// cost on the calling thread of formatting into the thread's queue. The
// writer thread delivers to the null sink meanwhile; a full queue drops,
// which costs less than a queued line, so the queue is drained outside the
// timed part when it fills.
void BM_InfoLineDeferred(benchmark::State& state) {
  auto opened = app::open_log_sink("null", false);
  log::set_sink(opened->sink);
  log::set_filter(app::TargetLevelFilter::parse_lenient("info"));
  log::set_thread_deferred(true);
  std::size_t queued = 0;
  for (auto _ : state) {
    MV_INFO("corvella_client::stream", "Hard sync: |age| > {}ms", 500, log::kv("age_usec", -612345));
    if (++queued == log::detail::kDeferredQueueRecords / 2) {
      state.PauseTiming();
      log::flush();
      queued = 0;
      state.ResumeTiming();
    }
  }
  log::set_thread_deferred(false);
  log::flush();
  log::set_filter(nullptr);
  log::set_sink(nullptr);
}
BENCHMARK(BM_InfoLineDeferred);

// The same bytes, already made, written with one write(2) to a file opened
// the same way: what the kernel costs without the logging around it.
void BM_PlainWriteOfSameLine(benchmark::State& state) {
  TempLog file;
  log::Record record;
  record.level = log::Level::Info;
  record.target = "corvella_client::controller";
  record.message = "Connected to 192.168.178.20";
  record.fields.push_back({"port", "1704"});
  const std::string line = app::format_log_line(record, app::wall_clock_us(), false);
  const int fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PlainWriteOfSameLine);

// The formatting alone: the "null" sink formats every line and discards it.
void BM_InfoLineToNullSink(benchmark::State& state) {
  auto opened = app::open_log_sink("null", true);
  log::set_sink(opened->sink);
  log::set_filter(app::TargetLevelFilter::parse_lenient("info"));
  for (auto _ : state) {
    MV_INFO("corvella_client::controller", "Connected to {}", "192.168.178.20", log::kv("port", 1704));
  }
  log::set_filter(nullptr);
  log::set_sink(nullptr);
}
BENCHMARK(BM_InfoLineToNullSink);

}  // namespace
