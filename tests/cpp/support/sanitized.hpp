// Whether this test build runs under a sanitizer (address or thread), whose
// runtime makes the judge many times slower: generated tests take fewer
// rounds there so that each stays far inside ctest's per-test limit.
#pragma once

namespace velk::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// `plain` in an ordinary build, `sanitized` under a sanitizer.
constexpr unsigned long rounds_for_build(unsigned long plain, unsigned long sanitized) {
  return kSanitized ? sanitized : plain;
}

}  // namespace velk::testing
