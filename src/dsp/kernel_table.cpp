// The kernel table: what the processor runs, the one choice of every kernel,
// VRJPEG_SIMD, the tables kept for the process and the test hook.
#include <atomic>
#include <cstdlib>

#include "common/internal.h"
#include "dsp/kernels.h"

#if VRJ_X86
#include <cpuid.h>
#endif

namespace {

// What the processor (and the OS, for the YMM registers) supports.
struct Cpu {
    bool mmx = false;
    bool bmi = false;  // BMI1, BMI2 and LZCNT
    VrJSimdLevel level = VrJSimd_None;
};

Cpu detect() {
    Cpu cpu;
#if VRJ_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid checks the highest leaf first and fails where CPUID or
    // leaf 1 is missing; that leaves the portable forms and the scalar set.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return cpu;
    const unsigned ecx1 = c, edx1 = d;
    cpu.mmx = (edx1 >> 23) & 1u;
    if (!((edx1 >> 26) & 1u)) return cpu;
    cpu.level = VrJSimd_Sse2;
    const bool leaf7 = __get_cpuid_max(0, nullptr) >= 7;
    unsigned ebx7 = 0;
    if (leaf7) __cpuid_count(7, 0, a, ebx7, c, d);
    // BMI1 and BMI2 (leaf 7 EBX bits 3 and 8) and LZCNT (leaf 0x80000001 ECX bit 5).
    if (leaf7 && ((ebx7 >> 3) & 1u) && ((ebx7 >> 8) & 1u) &&
        __get_cpuid(0x80000001u, &a, &b, &c, &d))
        cpu.bmi = (c >> 5) & 1u;
    if (!((ecx1 >> 9) & 1u)) return cpu;
    cpu.level = VrJSimd_Ssse3;
    // AVX2 needs the processor's flag (leaf 7, EBX bit 5) and the OS saving
    // the YMM registers (OSXSAVE, leaf 1 ECX bit 27, AVX bit 28, then XCR0
    // bits 1 and 2).
    if (!((ecx1 >> 27) & 1u) || !((ecx1 >> 28) & 1u)) return cpu;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) == 6u && leaf7 && ((ebx7 >> 5) & 1u)) cpu.level = VrJSimd_Avx2;
#elif defined(__aarch64__)
    // Neon is part of every 64-bit Arm processor. The 16-bit inverse DCT needs
    // no MMX there: its saturating lanes are Neon's, so Arm gets x86's rows.
    cpu.mmx = true;
    cpu.level = VrJSimd_Neon;
#endif
    return cpu;
}

const char* table_name(VrJKernelKind kind, VrJSimdLevel level) {
#if defined(__aarch64__)
    static const char* const names[2][4] = {
        {"scalar-portable", "scalar-neon", "scalar-neon", "scalar-neon"},
        {"mmx16-portable", "mmx16-neon", "mmx16-neon", "mmx16-neon"}};
#else
    static const char* const names[2][4] = {
        {"scalar-portable", "scalar-sse2", "scalar-ssse3", "scalar-avx2"},
        {"mmx16-portable", "mmx16-sse2", "mmx16-ssse3", "mmx16-avx2"}};
#endif
    return names[kind == VrJK_Mmx16 ? 1 : 0][level];
}

}  // namespace

void vrj_fill_kernels(VrJKernelSet& t, VrJKernelKind kind, VrJSimdLevel ceiling) {
    static const Cpu cpu = detect();
    if (kind == VrJK_Mmx16Portable) {
        kind = VrJK_Mmx16;
        ceiling = VrJSimd_None;
    } else if (kind != VrJK_Scalar && kind != VrJK_Mmx16) {
        kind = cpu.mmx ? VrJK_Mmx16 : VrJK_Scalar;
    }
    const bool mmx16 = kind == VrJK_Mmx16;
    const VrJSimdLevel level = ceiling < cpu.level ? ceiling : cpu.level;

    // The portable forms first.
    t.Prepare = mmx16 ? vrj_prepare_mmx : vrj_prepare_scalar;
    t.Idct = mmx16 ? vrj_idct_mmx_portable : vrj_idct_scalar;
    t.Order = mmx16 ? vrj_zigzag_t : vrj_zigzag;
    t.Color = &vrj_dcolor_portable;
    t.Fdct = vrj_fdct_quantize_portable;
    t.Rgb = &vrj_rgb_portable;
    t.FdctAccurate = vrj_fdct_accurate_portable;
    t.RgbAccurate = &vrj_rgb_accurate_portable;
    t.RgbWhole = &vrj_rgb_whole_portable;
    t.Options = &vrj_option_portable;
    t.Masks = VrJMasks_Portable;
    t.BmiRows = false;
    t.Kind = kind;
    t.Level = level;
    t.Name = table_name(kind, level);

#if VRJ_X86
    // Then each level the processor runs, up to the ceiling. The scalar
    // inverse DCT has no other form.
    if (level >= VrJSimd_Sse2) {
        if (mmx16) t.Idct = vrj_idct_mmx_sse2;
        t.Color = &vrj_dcolor_sse2;
        t.Fdct = vrj_fdct_quantize_sse2;
        t.Rgb = &vrj_rgb_sse2;
        t.FdctAccurate = vrj_fdct_accurate_sse2;
        t.RgbAccurate = &vrj_rgb_accurate_sse2;
        t.RgbWhole = &vrj_rgb_whole_sse2;
        t.Options = &vrj_option_sse2;
#if defined(__SSE2__)  // inlined into the coders, so only where they are built with SSE2
        t.Masks = VrJMasks_Sse2;
#endif
    }
    if (level >= VrJSimd_Ssse3) {
        t.Color = &vrj_dcolor_ssse3;
        t.Options = &vrj_option_ssse3;
    }
    if (level >= VrJSimd_Avx2) {
        if (mmx16) t.Idct = vrj_idct_mmx_avx2;
        t.Color = &vrj_dcolor_avx2;
        t.Fdct = vrj_fdct_quantize_avx2;
        t.Rgb = &vrj_rgb_avx2;
        t.FdctAccurate = vrj_fdct_accurate_avx2;
        t.RgbAccurate = &vrj_rgb_accurate_avx2;
        t.RgbWhole = &vrj_rgb_whole_avx2;
        t.Options = &vrj_option_avx2;
    }
    // The BMI rows are compiled for AVX2 as well.
#if VRJ_ENC_BMI
    t.BmiRows = cpu.bmi && level >= VrJSimd_Avx2 && t.Masks == VrJMasks_Sse2;
#endif
#elif defined(__aarch64__)
    // The one Neon level; the scalar inverse DCT has no other form.
    if (level >= VrJSimd_Neon) {
        if (mmx16) t.Idct = vrj_idct_mmx_neon;
        t.Color = &vrj_dcolor_neon;
        t.Fdct = vrj_fdct_quantize_neon;
        t.Rgb = &vrj_rgb_neon;
        t.FdctAccurate = vrj_fdct_accurate_neon;
        t.RgbAccurate = &vrj_rgb_accurate_neon;
        t.RgbWhole = &vrj_rgb_whole_neon;
        t.Options = &vrj_option_neon;
        t.Masks = VrJMasks_Neon;
    }
#endif
}

VrJSimdLevel vrj_simd_ceiling(const char* value) {
    if (!value) return VrJSimd_Avx2;
    static const struct {
        const char* name;
        VrJSimdLevel level;
    } names[] = {
        {"none", VrJSimd_None},
        {"sse2", VrJSimd_Sse2},
        {"ssse3", VrJSimd_Ssse3},
        {"avx2", VrJSimd_Avx2},
#if defined(__aarch64__)
        {"neon", VrJSimd_Neon},  // elsewhere unknown, so free
#endif
    };
    const auto lower = [](char ch) {
        return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
    };
    for (const auto& n : names) {
        int i = 0;
        while (n.name[i] && lower(value[i]) == n.name[i]) ++i;
        if (!n.name[i] && !value[i]) return n.level;
    }
    return VrJSimd_Avx2;
}

namespace {

// VRJPEG_SIMD, read once while the library is loaded (errors.cpp asks for
// the table then).
VrJSimdLevel load_ceiling() {
    static const VrJSimdLevel ceiling = vrj_simd_ceiling(std::getenv("VRJPEG_SIMD"));
    return ceiling;
}

// Every kind at every ceiling, built together on first use: a handful of
// pointers each, and any reference handed out stays valid. VrJK_Auto has
// tables of its own: its kind is the processor's.
struct Tables {
    VrJKernelSet t[3][4];  // VrJK_Auto, VrJK_Scalar, VrJK_Mmx16 by ceiling
    Tables() {
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 4; ++c)
                vrj_fill_kernels(t[k][c], static_cast<VrJKernelKind>(k),
                                 static_cast<VrJSimdLevel>(c));
    }
};

const Tables& tables() {
    static const Tables all;
    return all;
}

// Set only by the test hook; null means the load-time choice.
std::atomic<const VrJKernelSet*> g_forced{nullptr};

}  // namespace

const VrJKernelSet& vrj_kernel_set(VrJKernelKind kind, VrJSimdLevel ceiling) {
    if (kind == VrJK_Mmx16Portable) {  // the same table as the 16-bit kind without SIMD
        kind = VrJK_Mmx16;
        ceiling = VrJSimd_None;
    }
    const unsigned k = static_cast<unsigned>(kind) < 3 ? static_cast<unsigned>(kind) : 0;
    const unsigned c = static_cast<unsigned>(ceiling) < 4 ? static_cast<unsigned>(ceiling) : 3;
    return tables().t[k][c];
}

const VrJKernelSet& vrj_kernel_set(VrJKernelKind kind) {
    return vrj_kernel_set(kind, load_ceiling());
}

const VrJKernelSet& vrj_kernels() {
    const VrJKernelSet* forced = g_forced.load(std::memory_order_acquire);
    return forced ? *forced : vrj_kernel_set(VrJK_Auto);
}

__attribute__((visibility("hidden"))) void vrj_select_kernels(VrJKernelKind kind) {
    g_forced.store(kind == VrJK_Auto ? nullptr : &vrj_kernel_set(kind), std::memory_order_release);
}

__attribute__((visibility("hidden"))) void vrj_select_kernels(VrJKernelKind kind,
                                                              VrJSimdLevel ceiling) {
    g_forced.store(&vrj_kernel_set(kind, ceiling), std::memory_order_release);
}

namespace {
// The choice is made while the library is loaded (VRJPEG_SIMD is read then),
// not on the first image.
struct LoadTimeChoice {
    LoadTimeChoice() { vrj_kernels(); }
} g_loadTimeChoice;
}  // namespace
