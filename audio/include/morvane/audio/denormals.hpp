// The floating-point mode of the audio threads: denormal numbers flushed
// to zero, so that a filter ringing down to silence does not fall onto the
// processor's slow path for denormals.
//
// Header and source need no system header (on x86 only the compiler's
// <xmmintrin.h>), so that the AArch64 branch compiles for that target on a
// machine without AArch64 system headers.
#pragma once

namespace morvane::audio {

// Sets flush-to-zero and denormals-are-zero for the calling thread's
// floating-point unit (x86 MXCSR FTZ and DAZ; AArch64 FPCR.FZ). Other
// threads keep their mode; threads created afterwards by this one inherit it.
void set_denormals_to_zero() noexcept;

}  // namespace morvane::audio
