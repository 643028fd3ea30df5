// Every heap allocation of the benchmark program, counted: in total
// (bench::allocations) and, for a thread that sets bench::t_thread_allocations
// to a counter of its own, by that thread.
//
// Replaces the global operator new and delete, and the C library's
// aligned_alloc (asio allocates its coroutine frames and handlers with it,
// not through operator new), so a program includes this header in exactly
// one source file. (GCC cannot see that these replacements pair malloc with
// free, hence the pragma.)
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bench {
inline std::atomic<std::uint64_t> allocations{0};
inline thread_local std::atomic<std::uint64_t>* t_thread_allocations = nullptr;
inline void count_allocation() noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (auto* counter = t_thread_allocations) counter->fetch_add(1, std::memory_order_relaxed);
}
}  // namespace bench

void* operator new(std::size_t size) {
  bench::count_allocation();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// memalign is glibc's own entry, which this program does not replace.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  bench::count_allocation();
  return ::memalign(alignment, size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  bench::count_allocation();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = ::memalign(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
