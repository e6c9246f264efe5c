// Compiler and target facts shared by the library's sources: forced inlining,
// the x86 guard and what the compiler can build for other instruction sets.
#ifndef VRJ_COMMON_COMPILER_H
#define VRJ_COMMON_COMPILER_H

// Hot helpers that must disappear into their callers' loops; VRJ_HOT_LAMBDA
// does the same for a lambda (after its parameter list).
#if defined(__GNUC__)
#define VRJ_HOT_INLINE inline __attribute__((always_inline))
#define VRJ_HOT_LAMBDA __attribute__((always_inline))
#else
#define VRJ_HOT_INLINE inline
#define VRJ_HOT_LAMBDA
#endif

// x86 (32 or 64 bits): the only target with SIMD kernels, CPUID and the BMI
// row coders. The build compiles the SIMD files only there.
#if defined(__x86_64__) || defined(__i386__)
#define VRJ_X86 1
#else
#define VRJ_X86 0
#endif

// The entropy encoders' rows can be compiled a second time for BMI1, BMI2
// and LZCNT through a target attribute (GCC; the same bytes either way).
#if VRJ_X86 && defined(__GNUC__) && !defined(__clang__)
#define VRJ_ENC_BMI 1
#else
#define VRJ_ENC_BMI 0
#endif

#endif
