// Running outside programs from tests: encoders that make fixtures,
// oracles that check our output, services a test starts and stops.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvane::test {

struct CommandResult {
  int exit_code = -1;   // -1 when the program could not be started or was killed
  std::string output;   // standard output
  std::string errors;   // standard error
};

// Runs argv[0] (searched on PATH) with the given arguments and waits for it,
// at most `timeout_s` seconds (then it is killed). `input` goes to its
// standard input.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {},
                          int timeout_s = 60);

// Whether a program is on PATH (or is an existing absolute path).
bool have_program(const std::string& name);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace morvane::test

// Skips the current test with a clear reason when a program is missing.
#define MORVANE_REQUIRE_PROGRAM(name)                                            \
  do {                                                                           \
    if (!::morvane::test::have_program(name)) GTEST_SKIP() << (name) << " is not installed"; \
  } while (0)
