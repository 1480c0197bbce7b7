#pragma once

// Whether AddressSanitizer instruments this build. GCC says so with __SANITIZE_ADDRESS__;
// clang 14 defines no such macro and answers only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define HALCYRA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALCYRA_ADDRESS_SANITIZER 1
#endif
#endif
