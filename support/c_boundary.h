// SPDX-License-Identifier: MIT
#pragma once

// The edge between the library's C++ and its C callers: no exception may
// unwind into C (a C caller cannot catch it, and the process would abort).
// Each exported C function runs its body through cBoundary, so that running
// out of memory, or any other exception, is a failure of that one call,
// shown as the failure value the function documents. Any thread.

#include <utility>

namespace vfsupport {

template <class Result, class Body>
Result cBoundary(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

// For functions that return nothing: the call simply ends.
template <class Body>
void cBoundary(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

}  // namespace vfsupport
