#pragma once

#include <string_view>

namespace engine {

// A malloc'd, NUL-terminated copy for the caller to free; null only when memory is exhausted.
char* mallocText(std::string_view text) noexcept;

// Nothing may escape through a C function: an exception becomes the call's fallback result.
template <typename Result, typename Body>
Result guarded(Result fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// For text results: an exception gives the fallback text instead.
template <typename Body, typename Fallback>
char* guardedText(Body&& body, Fallback&& fallback) noexcept {
  try {
    return body();
  } catch (...) {
  }
  try {
    return mallocText(fallback());
  } catch (...) {
    return nullptr;
  }
}

template <typename Body>
void guarded(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace engine
