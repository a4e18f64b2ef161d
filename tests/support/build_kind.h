// Whether this test binary is a sanitizer build: unoptimised and several
// times slower, so tests there take smaller inputs.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
constexpr bool slow_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool slow_build = true;
#else
constexpr bool slow_build = false;
#endif
#else
constexpr bool slow_build = false;
#endif
