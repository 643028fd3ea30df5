#include "morvane/audio/denormals.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace morvane::audio {

void set_denormals_to_zero() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // FTZ (bit 15) and DAZ (bit 6).
  _mm_setcsr(_mm_getcsr() | 0x8040U);
#elif defined(__aarch64__)
  // FZ (bit 24). FPCR is a 64-bit system register; unsigned long long is
  // 64 bits on AArch64, and <cstdint> would need the target's system headers.
  unsigned long long fpcr = 0;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  fpcr |= 1ULL << 24;
  asm volatile("msr fpcr, %0" : : "r"(fpcr));
#endif
}

}  // namespace morvane::audio
