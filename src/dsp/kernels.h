// The kernel table: one entry per kernel family, filled once by the one
// choice in kernel_table.cpp, and the forms of every family it chooses from.
#ifndef VRJ_DSP_KERNELS_H
#define VRJ_DSP_KERNELS_H

#include <cstddef>

#include "common/compiler.h"

// ---------------------------------------------------------------------------
// Kernel signatures and families
// ---------------------------------------------------------------------------

// Inverse DCT: the preparer turns a component's 64 raw quantization values
// (natural order) into the kernel's table in place; the kernel transforms
// count blocks (stride values apart) in place into samples.
typedef void (*VrJPrepareFn)(int* qtbl);
typedef void (*VrJIdctFn)(short* block, int stride, const int* qtbl, unsigned count);

// Decoder upsampling and colour conversion. Band kernels read mcus MCUs of
// samples, stride values apart, and write every row of the band over the
// padded width; samples enter through their low 8 bits. All forms of a
// kernel produce the same bytes.
typedef void (*VrJBandFn)(const short* band, int stride, unsigned mcus, unsigned char* const* rows);
struct VrJColorKernels {
    VrJBandFn Ycc22;  // Y 2x2, Cb, Cr 1x1: 16 x 16 pixel MCUs to RGB
    VrJBandFn Ycc21;  // Y 2x1, Cb, Cr 1x1: 16 x 8 pixel MCUs to RGB
    VrJBandFn Ycc11;  // all 1x1: 8 x 8 pixel MCUs to RGB
    VrJBandFn Gray;   // one component, one block per MCU
    // One output row of width pixels per MCU (a multiple of 8) through the
    // three components' index-table rows (any sampling) to RGB.
    void (*YccRow)(const short* band, int stride, unsigned mcus, int width, const int* iy,
                   const int* icb, const int* icr, unsigned char* out);
    const char* Name;
};

// Forward DCT and quantization: count blocks (stride values apart) of samples
// 0..256 into quantized coefficients in natural order, with the component's
// 64 divisors (table value x vrj_fdct_scale). All forms give the same values.
typedef void (*VrJFdctFn)(short* block, int stride, const int* divisors, unsigned count);
extern const int vrj_fdct_scale[64];  // round(32768 s_u s_v), natural order

// Compressor colour conversion; all forms give the same values.
struct VrJRgbKernels {
    // n pixels (a multiple of 8) of interleaved R, G, B to Y, Cb, Cr samples.
    void (*RgbRow)(const unsigned char* src, unsigned n, short* y, short* cb, short* cr);
    // Rows 2j and 2j + 1 (j = 0..7) of a band of 16 x 16 pixel MCUs, Y 2x2 in
    // blocks 0-3, Cb and Cr 1x1 in blocks 4 and 5, MCUs stride values apart:
    // their Y rows, and chroma row j averaged from both.
    void (*Rgb22Pair)(const unsigned char* r0, const unsigned char* r1, int j, unsigned mcus,
                      short* band, int stride);
    // Pixel row y of a band of 8 x 8 pixel MCUs, all 1x1 (blocks 0 Y, 1 Cb,
    // 2 Cr); band points to row y of the first MCU's Y block.
    void (*Rgb11Row)(const unsigned char* src, unsigned mcus, short* band, int stride);
    const char* Name;
};

// The decoding options' kernels (accurate and scaled transforms into bytes,
// smooth upsampling, row colour conversion), declared with the options in
// decode/decode_options.h.
// ---------------------------------------------------------------------------
// The decoding options' kernels. Transforms read count blocks, stride values apart, whose
// coefficients lie in the decoders' storage order (natural, or transposed
// when transposed is non-zero); q holds the 64 raw quantization values in
// the same order (low 16 bits). The first pass always runs over the vertical
// frequencies, so both orders give the same samples. Sample (y, x) of block i
// goes to out + i x step + y x outStride + x.
// ---------------------------------------------------------------------------

typedef void (*VrJIdctBytesFn)(const short* block, int stride, const short* q, unsigned count,
                               unsigned char* out, int step, std::ptrdiff_t outStride,
                               int transposed);

// Upsampling of one row of n component samples to 2n: in[-1] and in[n] must
// be readable (the caller replicates the edge samples there).
typedef void (*VrJUpsample21Fn)(const unsigned char* in, unsigned n, unsigned char* out);
// The same with the vertical triangle: near is the sample row the output
// row lies in, far the neighbouring row on the output row's side.
typedef void (*VrJUpsample22Fn)(const unsigned char* near, const unsigned char* far, unsigned n,
                                unsigned char* out);
// n pixels of Y, Cb and Cr samples to R, G, B, with the colour tables.
typedef void (*VrJYccRowFn)(const unsigned char* y, const unsigned char* cb,
                            const unsigned char* cr, unsigned n, unsigned char* out);
// The samples (low 8 bits) of count 8 x 8 blocks, stride values apart, as
// bytes: row y of block i at out + i x step + y x outStride.
typedef void (*VrJPackFn)(const short* block, int stride, unsigned count, unsigned char* out,
                          int step, std::ptrdiff_t outStride);
// Every one of n samples (replication at half the output's columns).
typedef void (*VrJDupFn)(const unsigned char* in, unsigned n, unsigned char* out);

struct VrJOptionKernels {
    VrJIdctBytesFn Accurate8;  // 8 x 8 samples, 32-bit accurate transform
    VrJIdctBytesFn Scaled4;    // 4 x 4 samples from the lowest 4 x 4 coefficients
    VrJIdctBytesFn Scaled2;    // 2 x 2 samples
    VrJIdctBytesFn Scaled1;    // the DC sample
    VrJUpsample21Fn Smooth21;
    VrJUpsample22Fn Smooth22;
    VrJYccRowFn YccRgb;
    VrJDupFn Dup;
    VrJPackFn Pack;
    // The accurate path's forms: the triangles with ties rounded down for
    // even outputs and up for odd ones (no bias), and the conversion rounded
    // to nearest (put_rgb_accurate in dsp/ycc_to_rgb-inl.h).
    VrJUpsample21Fn Smooth21Accurate;
    VrJUpsample22Fn Smooth22Accurate;
    VrJYccRowFn YccRgbAccurate;
    // 4 x 4 and 2 x 2 samples, each the mean of the full-size accurate
    // transform's samples over its area (every coefficient counts).
    VrJIdctBytesFn Means4;
    VrJIdctBytesFn Means2;
    const char* Name;
};

extern const VrJOptionKernels vrj_option_portable;
#if VRJ_X86
// The SIMD groups, built only for x86; the kernel table takes them where the
// processor runs them.
extern const VrJOptionKernels vrj_option_sse2;
extern const VrJOptionKernels vrj_option_ssse3;  // SSE2 with pshufb interleaving
extern const VrJOptionKernels vrj_option_avx2;   // SSSE3 with the AVX2 row conversion and transform
#endif
#if defined(__aarch64__)
extern const VrJOptionKernels vrj_option_neon;  // built only for 64-bit Arm
#endif

// Individual kernels, for the tests that prove the forms identical.
void vrj_idct_accurate_portable(const short* block, int stride, const short* q, unsigned count,
                                unsigned char* out, int step, std::ptrdiff_t outStride,
                                int transposed);
void vrj_idct_accurate_sse2(const short* block, int stride, const short* q, unsigned count,
                            unsigned char* out, int step, std::ptrdiff_t outStride, int transposed);
void vrj_idct_scaled4_portable(const short* block, int stride, const short* q, unsigned count,
                               unsigned char* out, int step, std::ptrdiff_t outStride,
                               int transposed);
void vrj_idct_scaled2_portable(const short* block, int stride, const short* q, unsigned count,
                               unsigned char* out, int step, std::ptrdiff_t outStride,
                               int transposed);
void vrj_idct_scaled1_portable(const short* block, int stride, const short* q, unsigned count,
                               unsigned char* out, int step, std::ptrdiff_t outStride,
                               int transposed);
void vrj_idct_means4_portable(const short* block, int stride, const short* q, unsigned count,
                              unsigned char* out, int step, std::ptrdiff_t outStride,
                              int transposed);
void vrj_idct_means2_portable(const short* block, int stride, const short* q, unsigned count,
                              unsigned char* out, int step, std::ptrdiff_t outStride,
                              int transposed);
// n x n samples (n = 3, 5, 6, 7 or 9 to 16) from the n-point inverse DCT of
// the lowest min(n, 8) x min(n, 8) coefficients, the other sizes' number
// formats. Portable only: these sizes serve clients that ask for them
// (libjpeg's N/8 scales), not the library's own scaled decoding.
void vrj_idct_eighths_portable(int n, const short* block, int stride, const short* q,
                               unsigned count, unsigned char* out, int step,
                               std::ptrdiff_t outStride, int transposed);
void vrj_upsample21_portable(const unsigned char* in, unsigned n, unsigned char* out);
void vrj_upsample22_portable(const unsigned char* near, const unsigned char* far, unsigned n,
                             unsigned char* out);
void vrj_upsample21_sse2(const unsigned char* in, unsigned n, unsigned char* out);
void vrj_upsample22_sse2(const unsigned char* near, const unsigned char* far, unsigned n,
                         unsigned char* out);
void vrj_ycc_rgb_row_portable(const unsigned char* y, const unsigned char* cb,
                              const unsigned char* cr, unsigned n, unsigned char* out);
void vrj_ycc_rgb_row_sse2(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                          unsigned n, unsigned char* out);
void vrj_ycc_rgb_row_avx2(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                          unsigned n, unsigned char* out);
void vrj_ycc_rgb_row_ssse3(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                           unsigned n, unsigned char* out);
void vrj_idct_accurate_avx2(const short* block, int stride, const short* q, unsigned count,
                            unsigned char* out, int step, std::ptrdiff_t outStride, int transposed);
void vrj_idct_scaled4_sse2(const short* block, int stride, const short* q, unsigned count,
                           unsigned char* out, int step, std::ptrdiff_t outStride, int transposed);
void vrj_idct_means4_sse2(const short* block, int stride, const short* q, unsigned count,
                          unsigned char* out, int step, std::ptrdiff_t outStride, int transposed);
void vrj_pack_blocks_portable(const short* block, int stride, unsigned count, unsigned char* out,
                              int step, std::ptrdiff_t outStride);
void vrj_pack_blocks_sse2(const short* block, int stride, unsigned count, unsigned char* out,
                          int step, std::ptrdiff_t outStride);
void vrj_upsample_dup_portable(const unsigned char* in, unsigned n, unsigned char* out);
void vrj_upsample21_accurate_portable(const unsigned char* in, unsigned n, unsigned char* out);
void vrj_upsample22_accurate_portable(const unsigned char* near, const unsigned char* far,
                                      unsigned n, unsigned char* out);
void vrj_upsample21_accurate_sse2(const unsigned char* in, unsigned n, unsigned char* out);
void vrj_upsample22_accurate_sse2(const unsigned char* near, const unsigned char* far, unsigned n,
                                  unsigned char* out);
void vrj_ycc_rgb_row_accurate_portable(const unsigned char* y, const unsigned char* cb,
                                       const unsigned char* cr, unsigned n, unsigned char* out);
void vrj_ycc_rgb_row_accurate_sse2(const unsigned char* y, const unsigned char* cb,
                                   const unsigned char* cr, unsigned n, unsigned char* out);
void vrj_ycc_rgb_row_accurate_ssse3(const unsigned char* y, const unsigned char* cb,
                                    const unsigned char* cr, unsigned n, unsigned char* out);
void vrj_ycc_rgb_row_accurate_avx2(const unsigned char* y, const unsigned char* cb,
                                   const unsigned char* cr, unsigned n, unsigned char* out);
void vrj_upsample_dup_sse2(const unsigned char* in, unsigned n, unsigned char* out);

// The forms of the coefficient masks (dsp/block_mask.h). The entropy coders
// inline them into their per-block loops, so the table names a form and the
// coders pick their rows built for it once per scan, not a call per block.
// The Neon form (64-bit Arm) serves the encoders' rows; the decoders take
// the portable masks with it.
enum VrJMaskForm { VrJMasks_Portable = 0, VrJMasks_Sse2 = 1, VrJMasks_Neon = 2 };

// The two inverse DCT families give different samples: the 32-bit scalar one
// and the 16-bit one with saturating arithmetic (the "MMX" set).
enum VrJKernelKind {
    VrJK_Auto = 0,          // what the processor gets: the 16-bit set where it has MMX
    VrJK_Scalar = 1,        // 32-bit scalar inverse DCT, natural order
    VrJK_Mmx16 = 2,         // 16-bit inverse DCT, transposed order
    VrJK_Mmx16Portable = 3  // the 16-bit set with every family in its portable form
};

// Instruction-set ceilings, in order. BMI1, BMI2 and LZCNT come with the AVX2
// generation and are admitted with it.
// On 64-bit Arm the one level is Neon, in the place of SSE2 ("neon" names it,
// and any level above it leaves it free).
enum VrJSimdLevel {
    VrJSimd_None = 0,
    VrJSimd_Sse2 = 1,
    VrJSimd_Ssse3 = 2,
    VrJSimd_Avx2 = 3,
    VrJSimd_Neon = VrJSimd_Sse2
};

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

// A decompressor and a compressor take one at construction and hand what
// their entropy coders need (order table, mask form, row coders) to them.
struct VrJKernelSet {
    // Inverse DCT family, used as a whole: the decoders store coefficients
    // through Order (entry k: storage position of zigzag index k).
    VrJPrepareFn Prepare;
    VrJIdctFn Idct;
    const int* Order;
    const VrJColorKernels* Color;  // decoder upsampling and colour
    VrJFdctFn Fdct;                // forward DCT and quantization
    const VrJRgbKernels* Rgb;      // compressor colour conversion
    VrJFdctFn FdctAccurate;        // the same, accurate (SetAccurateEncoding)
    const VrJRgbKernels* RgbAccurate;
    const VrJRgbKernels* RgbWhole;    // the same rounded to whole levels (SetWholeLevels)
    const VrJOptionKernels* Options;  // the decoding options' output path
    VrJMaskForm Masks;                // coefficient masks of both directions' entropy coders
    // The encoders' rows compiled for AVX2, BMI1, BMI2 and LZCNT (with the
    // SSE2 masks, so only where Masks is VrJMasks_Sse2, and at level AVX2).
    bool BmiRows;
    VrJKernelKind Kind;  // VrJK_Scalar or VrJK_Mmx16
    VrJSimdLevel Level;  // the highest level among the forms
    const char* Name;
};

// The one choice, and the only code that looks at the processor: t gets the
// inverse DCT family of kind with the portable form of every family, then
// the faster forms the processor runs, up to ceiling.
void vrj_fill_kernels(VrJKernelSet& t, VrJKernelKind kind, VrJSimdLevel ceiling);

// The ceiling a value of VRJPEG_SIMD names: "none", "sse2", "ssse3",
// "avx2", or on 64-bit Arm "neon" (any case). Null and unknown values leave the choice free (avx2).
VrJSimdLevel vrj_simd_ceiling(const char* value);

// Tables built once and kept for the life of the process. Without a ceiling:
// the one VRJPEG_SIMD named at load.
const VrJKernelSet& vrj_kernel_set(VrJKernelKind kind, VrJSimdLevel ceiling);
const VrJKernelSet& vrj_kernel_set(VrJKernelKind kind);

// The table in use: the load-time choice, vrj_kernel_set(VrJK_Auto), unless
// the test hook forced another.
const VrJKernelSet& vrj_kernels();
// Internal hook for tests: switches the process-wide table for drivers and
// coders made from now on. VrJK_Auto goes back to the load-time choice. Not
// exported.
void vrj_select_kernels(VrJKernelKind kind);
void vrj_select_kernels(VrJKernelKind kind, VrJSimdLevel ceiling);

// The group of a kernel table (its Options entry).
const VrJOptionKernels& vrj_option_kernels(const VrJKernelSet& set);

// ---------------------------------------------------------------------------
// The forms (reached through tables; declared for the choice and for tests)
// ---------------------------------------------------------------------------

void vrj_prepare_scalar(int* qtbl);
void vrj_idct_scalar(short* block, int stride, const int* qtbl, unsigned count);
void vrj_prepare_mmx(int* qtbl);
void vrj_idct_mmx_portable(short* block, int stride, const int* qtbl, unsigned count);
extern const short vrj_idct_prescale[64];  // of the 16-bit family, every form
extern const VrJColorKernels vrj_dcolor_portable;
void vrj_fdct_quantize_portable(short* block, int stride, const int* divisors, unsigned count);
extern const VrJRgbKernels vrj_rgb_portable;
// The accurate forms (SetAccurateEncoding). Their samples carry
// vrj_accurate_sample_bits fractional bits (0 ... 4096): the colour kernels
// write them so, rounded to nearest, and the forward DCT reads them so. It
// takes the same divisors and recovers the table values from them
// (vrj_fdct_accurate_divisors: q x 2^15, the divisor of its output).
constexpr int vrj_accurate_sample_bits = 4;
void vrj_fdct_accurate_divisors(const int* divisors, int* out);
void vrj_fdct_accurate_portable(short* block, int stride, const int* divisors, unsigned count);
extern const VrJRgbKernels vrj_rgb_accurate_portable;
extern const VrJRgbKernels vrj_rgb_whole_portable;

#if VRJ_X86
// Built only for x86, each file with its instruction set; call only through
// a table the choice filled.
void vrj_idct_mmx_sse2(short* block, int stride, const int* qtbl, unsigned count);
void vrj_idct_mmx_avx2(short* block, int stride, const int* qtbl, unsigned count);
extern const VrJColorKernels vrj_dcolor_sse2;
extern const VrJColorKernels vrj_dcolor_ssse3;  // the SSE2 forms with SSSE3 byte interleaving
extern const VrJColorKernels vrj_dcolor_avx2;   // the SSSE3 forms, 4:2:0 and 4:4:4 in 256 bits
void vrj_fdct_quantize_sse2(short* block, int stride, const int* divisors, unsigned count);
void vrj_fdct_quantize_avx2(short* block, int stride, const int* divisors, unsigned count);
void vrj_fdct_accurate_sse2(short* block, int stride, const int* divisors, unsigned count);
void vrj_fdct_accurate_avx2(short* block, int stride, const int* divisors, unsigned count);
extern const VrJRgbKernels vrj_rgb_accurate_sse2;
extern const VrJRgbKernels vrj_rgb_whole_sse2;
extern const VrJRgbKernels vrj_rgb_accurate_avx2;
extern const VrJRgbKernels vrj_rgb_whole_avx2;
extern const VrJRgbKernels vrj_rgb_sse2;
extern const VrJRgbKernels vrj_rgb_avx2;  // the SSE2 row converter, the AVX2 band ones
#endif

#if defined(__aarch64__)
// Built only for 64-bit Arm: the SSE2 forms' sources over Neon operations
// (dsp/sse2_neon-inl.h), the same values as the portable forms.
void vrj_idct_mmx_neon(short* block, int stride, const int* qtbl, unsigned count);
extern const VrJColorKernels vrj_dcolor_neon;
void vrj_fdct_quantize_neon(short* block, int stride, const int* divisors, unsigned count);
void vrj_fdct_accurate_neon(short* block, int stride, const int* divisors, unsigned count);
extern const VrJRgbKernels vrj_rgb_neon;
extern const VrJRgbKernels vrj_rgb_accurate_neon;
extern const VrJRgbKernels vrj_rgb_whole_neon;
void vrj_idct_accurate_neon(const short* block, int stride, const short* q, unsigned count,
                            unsigned char* out, int step, std::ptrdiff_t outStride, int transposed);
void vrj_idct_scaled4_neon(const short* block, int stride, const short* q, unsigned count,
                           unsigned char* out, int step, std::ptrdiff_t outStride, int transposed);
void vrj_idct_means4_neon(const short* block, int stride, const short* q, unsigned count,
                          unsigned char* out, int step, std::ptrdiff_t outStride, int transposed);
void vrj_upsample21_neon(const unsigned char* in, unsigned n, unsigned char* out);
void vrj_upsample22_neon(const unsigned char* near, const unsigned char* far, unsigned n,
                         unsigned char* out);
void vrj_upsample21_accurate_neon(const unsigned char* in, unsigned n, unsigned char* out);
void vrj_upsample22_accurate_neon(const unsigned char* near, const unsigned char* far, unsigned n,
                                  unsigned char* out);
void vrj_pack_blocks_neon(const short* block, int stride, unsigned count, unsigned char* out,
                          int step, std::ptrdiff_t outStride);
void vrj_upsample_dup_neon(const unsigned char* in, unsigned n, unsigned char* out);
void vrj_ycc_rgb_row_neon(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                          unsigned n, unsigned char* out);
void vrj_ycc_rgb_row_accurate_neon(const unsigned char* y, const unsigned char* cb,
                                   const unsigned char* cr, unsigned n, unsigned char* out);
#endif

#endif
