// What the files that replace libc entry points share: each interpose_*.cpp
// replaces one family of calls (opens and closes, requests, mapping, stat,
// waits). Each replacement checks whether the call concerns the device (its
// path or its descriptor) and otherwise hands the call to the next
// definition, normally glibc's. Internal to libvcam.so.
#pragma once

#include "vcam.h"

#define VCAM_EXPORT extern "C" __attribute__((visibility("default")))

namespace vcam {

// The next definition of libc function `name` after vcam's, or null. Also
// finds glibc's compat-only symbols (the __xstat family).
void* next_symbol(const char* name);

// Writes "vcam: libc function missing: NAME" and aborts.
[[noreturn]] void missing(const char* name);

// The next definition of `name`, looked up once into `slot`.
template <typename F>
F resolve(F& slot, const char* name) {
  if (slot == nullptr) slot = reinterpret_cast<F>(next_symbol(name));
  if (slot == nullptr) missing(name);
  return slot;
}

// Forgets descriptor fd in every epoll instance's device list, as closing it
// does (interpose_wait.cpp).
void forget_epoll(int fd);

}  // namespace vcam

// Declares real_NAME, the next definition of NAME, of function type `type`.
#define NEXT(type, name)                  \
  using fn_##name = type;                 \
  static fn_##name next_##name = nullptr; \
  auto real_##name = vcam::resolve(next_##name, #name)
