// What the processor a run is on can do beyond what the build assumes, for
// kernels chosen at run time.
#pragma once

namespace gleamix {

#if defined(__x86_64__) || defined(__i386__)
inline bool has_ssse3() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}

inline bool has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

}  // namespace gleamix
