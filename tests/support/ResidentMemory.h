#pragma once

// Whether a process's resident memory tells how much the program holds. Under
// AddressSanitizer it does not: freed memory waits in the quarantine (256 MiB
// by default) and every allocation carries shadow and redzones, so a bound
// on resident memory is checked in the regular build, and the sanitizer
// build checks the same runs for memory errors.
struct ResidentMemory {
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool Meaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr bool Meaningful = false;
#else
    static constexpr bool Meaningful = true;
#endif
#else
    static constexpr bool Meaningful = true;
#endif
};
