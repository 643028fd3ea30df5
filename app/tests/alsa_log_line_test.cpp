// The text of an alsa-lib error as the log bridge writes it: built in a
// caller's fixed buffer (the handler runs on alsa-lib's threads and must not
// allocate), cut rather than overrun when the buffer is short.
#include "../src/alsa_log_bridge.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace morvane::app {
namespace {

TEST(FormatAlsaLine, TextsOverATable) {
  struct Case {
    const char* name;
    const char* file;
    int line;
    const char* function;
    int err;
    const char* message;
    std::size_t size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no error code", "pcm.c", 2666, "snd_pcm_open_noupdate", 0, "Unknown PCM default", 256,
       "pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default"},
      {"error code appended", "control.c", 1528, "snd_ctl_open_noupdate", -ENOENT, "Invalid CTL default", 256,
       "control.c:1528:(snd_ctl_open_noupdate) Invalid CTL default: No such file or directory"},
      {"missing names", nullptr, 7, nullptr, 0, nullptr, 256, "?:7:(?) "},
      {"cut to the buffer", "pcm.c", 1, "f", -ENOENT, "a long message", 16, "pcm.c:1:(f) a l"},
      {"suffix cut to the buffer", "a.c", 1, "f", -ENOENT, "m", 16, "a.c:1:(f) m: No"},
      {"one byte holds only the end", "a.c", 1, "f", 0, "m", 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.size + 8, 'X');  // bytes past `size` must stay untouched
    const std::size_t n = format_alsa_line(out.data(), c.size, c.file, c.line, c.function, c.err, c.message);
    EXPECT_EQ(std::string(out.data(), n), c.expected) << c.name;
    EXPECT_EQ(out[n], '\0') << c.name;
    EXPECT_LT(n, c.size) << c.name;
    for (std::size_t i = c.size; i < out.size(); ++i) EXPECT_EQ(out[i], 'X') << c.name << " byte " << i;
  }
  char none = 'X';
  EXPECT_EQ(format_alsa_line(&none, 0, "a.c", 1, "f", 0, "m"), 0U);
  EXPECT_EQ(none, 'X');
}

}  // namespace
}  // namespace morvane::app
