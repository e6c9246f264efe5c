// The 128-bit integer operations the SIMD forms are written in, under their SSE2 names, as Neon
// intrinsics: the x86 sources compile unchanged into the Neon forms on 64-bit Arm. Each operation
// gives the bits its SSE2 namesake gives (saturation, wrapping, rounding, lane order).
#ifndef VRJ_DSP_SSE2_NEON_INL_H
#define VRJ_DSP_SSE2_NEON_INL_H

#if !defined(__aarch64__)
#error "dsp/sse2_neon-inl.h is for 64-bit Arm only"
#endif

#include <arm_neon.h>

#include <cstdint>

// Carries 128-bit integer values as four 32-bit Neon lanes and defines the x86 intrinsic names
// over them. An operation on another lane width views its arguments through the vrj_neon
// reinterpretations, runs Neon instructions on them and turns the result back with v, so the casts
// themselves never change a bit. The functions keep no changing state and depend on no call order.
// Extra steps appear where the two instruction sets differ: high halves of products, shift counts,
// byte shuffles, byte masks and the conversion from double to int.
typedef int32x4_t __m128i;
typedef float64x2_t __m128d;

namespace vrj_neon {
// These views relabel the same 128 bits and convert no values: a 32-bit lane holding 0x00020001
// reads as the 16-bit lanes 1 and 2, low half first.
inline int16x8_t s16(__m128i a) { return vreinterpretq_s16_s32(a); }
inline uint16x8_t u16(__m128i a) { return vreinterpretq_u16_s32(a); }
inline int8x16_t s8(__m128i a) { return vreinterpretq_s8_s32(a); }
inline uint8x16_t u8(__m128i a) { return vreinterpretq_u8_s32(a); }
inline int64x2_t s64(__m128i a) { return vreinterpretq_s64_s32(a); }
inline uint64x2_t u64(__m128i a) { return vreinterpretq_u64_s32(a); }
inline uint32x4_t u32(__m128i a) { return vreinterpretq_u32_s32(a); }
// Overloaded on the Neon type, so a caller need not name the lane width it is coming back from.
inline __m128i v(int16x8_t a) { return vreinterpretq_s32_s16(a); }
inline __m128i v(uint16x8_t a) { return vreinterpretq_s32_u16(a); }
inline __m128i v(int8x16_t a) { return vreinterpretq_s32_s8(a); }
inline __m128i v(uint8x16_t a) { return vreinterpretq_s32_u8(a); }
inline __m128i v(int64x2_t a) { return vreinterpretq_s32_s64(a); }
inline __m128i v(uint64x2_t a) { return vreinterpretq_s32_u64(a); }
inline __m128i v(uint32x4_t a) { return vreinterpretq_s32_u32(a); }
inline __m128i v(int32x4_t a) { return a; }
}  // namespace vrj_neon

// Loads and stores (bytes, so no alignment is assumed).
inline __m128i _mm_loadu_si128(const __m128i* p) {
    return vrj_neon::v(vld1q_u8(reinterpret_cast<const uint8_t*>(p)));
}
// Shares the unaligned load, so the 16-byte alignment that the x86 instruction demands is not
// checked here.
inline __m128i _mm_load_si128(const __m128i* p) { return _mm_loadu_si128(p); }
inline void _mm_storeu_si128(__m128i* p, __m128i a) {
    vst1q_u8(reinterpret_cast<uint8_t*>(p), vrj_neon::u8(a));
}
inline __m128i _mm_loadl_epi64(const __m128i* p) {
    // Reads exactly 8 bytes and zeroes the upper half, so it can be used at the end of a buffer
    // where a 16-byte load would run past it.
    return vrj_neon::v(vcombine_u8(vld1_u8(reinterpret_cast<const uint8_t*>(p)), vdup_n_u8(0)));
}
inline void _mm_storel_epi64(__m128i* p, __m128i a) {
    // Writes only the low 8 bytes; the memory after them stays untouched.
    vst1_u8(reinterpret_cast<uint8_t*>(p), vget_low_u8(vrj_neon::u8(a)));
}
inline int _mm_cvtsi128_si32(__m128i a) { return vgetq_lane_s32(a, 0); }

// Constants.
inline __m128i _mm_setzero_si128() { return vdupq_n_s32(0); }
inline __m128i _mm_set1_epi16(short a) { return vrj_neon::v(vdupq_n_s16(a)); }
inline __m128i _mm_set1_epi32(int a) { return vdupq_n_s32(a); }
inline __m128i _mm_set1_epi64x(long long a) { return vrj_neon::v(vdupq_n_s64(a)); }
inline __m128i _mm_set_epi16(short e7, short e6, short e5, short e4, short e3, short e2, short e1,
                             short e0) {
    // The arguments come highest lane first, while the load takes lane 0 from the lowest address,
    // hence the reversed list.
    const int16_t t[8] = {e0, e1, e2, e3, e4, e5, e6, e7};
    return vrj_neon::v(vld1q_s16(t));
}
inline __m128i _mm_set_epi32(int e3, int e2, int e1, int e0) {
    const int32_t t[4] = {e0, e1, e2, e3};
    return vld1q_s32(t);
}
inline __m128i _mm_setr_epi8(char e0, char e1, char e2, char e3, char e4, char e5, char e6, char e7,
                             char e8, char e9, char e10, char e11, char e12, char e13, char e14,
                             char e15) {
    // Here the arguments are already in memory order. Plain char may be unsigned on Arm, so each
    // is cast: a brace list rejects the narrowing otherwise, and a value such as 0x80 keeps its
    // bits.
    const int8_t t[16] = {
        static_cast<int8_t>(e0),  static_cast<int8_t>(e1),  static_cast<int8_t>(e2),
        static_cast<int8_t>(e3),  static_cast<int8_t>(e4),  static_cast<int8_t>(e5),
        static_cast<int8_t>(e6),  static_cast<int8_t>(e7),  static_cast<int8_t>(e8),
        static_cast<int8_t>(e9),  static_cast<int8_t>(e10), static_cast<int8_t>(e11),
        static_cast<int8_t>(e12), static_cast<int8_t>(e13), static_cast<int8_t>(e14),
        static_cast<int8_t>(e15)};
    return vrj_neon::v(vld1q_s8(t));
}

// Bitwise.
inline __m128i _mm_and_si128(__m128i a, __m128i b) { return vandq_s32(a, b); }
inline __m128i _mm_or_si128(__m128i a, __m128i b) { return vorrq_s32(a, b); }
inline __m128i _mm_xor_si128(__m128i a, __m128i b) { return veorq_s32(a, b); }
// The x86 operation inverts its first operand, (~a) & b, while vbicq inverts its second, so the
// arguments change places.
inline __m128i _mm_andnot_si128(__m128i a, __m128i b) { return vbicq_s32(b, a); }

// Lane arithmetic.
inline __m128i _mm_add_epi16(__m128i a, __m128i b) {
    // Wraps on overflow, 32767 + 1 giving -32768; the same bits result for unsigned lanes.
    return vrj_neon::v(vaddq_s16(vrj_neon::s16(a), vrj_neon::s16(b)));
}
inline __m128i _mm_sub_epi16(__m128i a, __m128i b) {
    return vrj_neon::v(vsubq_s16(vrj_neon::s16(a), vrj_neon::s16(b)));
}
inline __m128i _mm_adds_epi16(__m128i a, __m128i b) {
    // Saturates instead: 32767 + 1 stays 32767. Exchanging this with the wrapping add changes
    // results only at the extremes, where it is easily missed.
    return vrj_neon::v(vqaddq_s16(vrj_neon::s16(a), vrj_neon::s16(b)));
}
inline __m128i _mm_subs_epi16(__m128i a, __m128i b) {
    return vrj_neon::v(vqsubq_s16(vrj_neon::s16(a), vrj_neon::s16(b)));
}
inline __m128i _mm_add_epi32(__m128i a, __m128i b) { return vaddq_s32(a, b); }
inline __m128i _mm_sub_epi32(__m128i a, __m128i b) { return vsubq_s32(a, b); }
inline __m128i _mm_mullo_epi16(__m128i a, __m128i b) {
    // Keeps the low 16 bits of each product, which are the same for signed and unsigned lanes: 300
    // * 300 = 90000 leaves 24464.
    return vrj_neon::v(vmulq_s16(vrj_neon::s16(a), vrj_neon::s16(b)));
}
inline __m128i _mm_mulhi_epi16(__m128i a, __m128i b) {
    const int16x8_t x = vrj_neon::s16(a), y = vrj_neon::s16(b);
    const int32x4_t lo = vmull_s16(vget_low_s16(x), vget_low_s16(y));
    const int32x4_t hi = vmull_high_s16(x, y);
    // Seen as 16-bit lanes, each 32-bit product has its high half in the odd lane. Taking the odd
    // lanes of lo, then of hi, gives the eight high halves in order: 300 * 300 = 90000 gives 1.
    return vrj_neon::v(vuzp2q_s16(vreinterpretq_s16_s32(lo), vreinterpretq_s16_s32(hi)));
}
inline __m128i _mm_mulhi_epu16(__m128i a, __m128i b) {
    const uint16x8_t x = vrj_neon::u16(a), y = vrj_neon::u16(b);
    const uint32x4_t lo = vmull_u16(vget_low_u16(x), vget_low_u16(y));
    const uint32x4_t hi = vmull_high_u16(x, y);
    // The same selection over unsigned products. The signed version would differ for lanes of
    // 0x8000 and up, which it reads as negative.
    return vrj_neon::v(vuzp2q_u16(vreinterpretq_u16_u32(lo), vreinterpretq_u16_u32(hi)));
}
// Pairs of products summed into 32 bits, wrapping as pmaddwd does.
inline __m128i _mm_madd_epi16(__m128i a, __m128i b) {
    const int16x8_t x = vrj_neon::s16(a), y = vrj_neon::s16(b);
    const int32x4_t lo = vmull_s16(vget_low_s16(x), vget_low_s16(y));
    const int32x4_t hi = vmull_high_s16(x, y);
    // The pairwise add puts the sums of lo in lanes 0 and 1 and those of hi in lanes 2 and 3. The
    // one sum that overflows is four factors of -32768, which wraps to 0x80000000.
    return vpaddq_s32(lo, hi);
}
inline __m128i _mm_cmpeq_epi16(__m128i a, __m128i b) {
    // Equal lanes become all ones and others 0, so the result can serve directly as a mask for the
    // bitwise operations.
    return vrj_neon::v(vceqq_s16(vrj_neon::s16(a), vrj_neon::s16(b)));
}
inline __m128i _mm_cmpeq_epi8(__m128i a, __m128i b) {
    return vrj_neon::v(vceqq_s8(vrj_neon::s8(a), vrj_neon::s8(b)));
}

// Shifts by a count (a count past the lane width gives 0, or the sign for
// the arithmetic ones, as on x86).
inline __m128i _mm_slli_epi16(__m128i a, int n) {
    // The Neon shift takes its count from the low byte of each count lane, as a signed number.
    // Without the limit a count of 256 would read as 0 and leave the value unshifted; 16 already
    // clears the lane.
    return vrj_neon::v(
        vshlq_s16(vrj_neon::s16(a), vdupq_n_s16(static_cast<int16_t>(n > 16 ? 16 : n))));
}
inline __m128i _mm_srli_epi16(__m128i a, int n) {
    // A negative count shifts right, and the unsigned view brings in zeros. The limit of -16
    // clears the lane.
    return vrj_neon::v(
        vshlq_u16(vrj_neon::u16(a), vdupq_n_s16(static_cast<int16_t>(n > 16 ? -16 : -n))));
}
inline __m128i _mm_srai_epi16(__m128i a, int n) {
    // The signed view copies the sign downward, so the result is a floor: -5 shifted by 1 gives
    // -3. From 15 on, only the sign is left, 0 or -1.
    return vrj_neon::v(
        vshlq_s16(vrj_neon::s16(a), vdupq_n_s16(static_cast<int16_t>(n > 15 ? -15 : -n))));
}
inline __m128i _mm_slli_epi32(__m128i a, int n) {
    return vshlq_s32(a, vdupq_n_s32(n > 32 ? 32 : n));
}
inline __m128i _mm_srli_epi32(__m128i a, int n) {
    return vrj_neon::v(vshlq_u32(vrj_neon::u32(a), vdupq_n_s32(n > 32 ? -32 : -n)));
}
inline __m128i _mm_srai_epi32(__m128i a, int n) {
    return vshlq_s32(a, vdupq_n_s32(n > 31 ? -31 : -n));
}
inline __m128i _mm_slli_epi64(__m128i a, int n) {
    // Bits cross from the lower 32-bit half of each 64-bit lane into the upper, but never from one
    // 64-bit lane to the other.
    return vrj_neon::v(vshlq_s64(vrj_neon::s64(a), vdupq_n_s64(n > 64 ? 64 : n)));
}
inline __m128i _mm_srli_epi64(__m128i a, int n) {
    return vrj_neon::v(vshlq_u64(vrj_neon::u64(a), vdupq_n_s64(n > 64 ? -64 : -n)));
}
// Whole-register byte shift right; the count must be a constant 0..16.
#define _mm_srli_si128(a, n) vrj_neon::v(vextq_u8(vrj_neon::u8(a), vdupq_n_u8(0), (n)))

// Packing with saturation.
inline __m128i _mm_packs_epi32(__m128i a, __m128i b) {
    // The four values of a fill lanes 0-3 and those of b lanes 4-7, each limited to -32768..32767:
    // 40000 becomes 32767.
    return vrj_neon::v(vcombine_s16(vqmovn_s32(a), vqmovn_s32(b)));
}
inline __m128i _mm_packus_epi16(__m128i a, __m128i b) {
    // The input is read as signed and the output is unsigned, so -5 becomes 0 and 300 becomes 255.
    return vrj_neon::v(vcombine_u8(vqmovun_s16(vrj_neon::s16(a)), vqmovun_s16(vrj_neon::s16(b))));
}

// Interleaving.
inline __m128i _mm_unpacklo_epi8(__m128i a, __m128i b) {
    // The result runs a0, b0, a1, b1 and so on. With b zero this widens the low eight bytes of a
    // to unsigned 16-bit lanes.
    return vrj_neon::v(vzip1q_s8(vrj_neon::s8(a), vrj_neon::s8(b)));
}
inline __m128i _mm_unpackhi_epi8(__m128i a, __m128i b) {
    return vrj_neon::v(vzip2q_s8(vrj_neon::s8(a), vrj_neon::s8(b)));
}
inline __m128i _mm_unpacklo_epi16(__m128i a, __m128i b) {
    return vrj_neon::v(vzip1q_s16(vrj_neon::s16(a), vrj_neon::s16(b)));
}
inline __m128i _mm_unpackhi_epi16(__m128i a, __m128i b) {
    return vrj_neon::v(vzip2q_s16(vrj_neon::s16(a), vrj_neon::s16(b)));
}
inline __m128i _mm_unpacklo_epi32(__m128i a, __m128i b) { return vzip1q_s32(a, b); }
inline __m128i _mm_unpackhi_epi32(__m128i a, __m128i b) { return vzip2q_s32(a, b); }
inline __m128i _mm_unpacklo_epi64(__m128i a, __m128i b) {
    return vrj_neon::v(vzip1q_s64(vrj_neon::s64(a), vrj_neon::s64(b)));
}
inline __m128i _mm_unpackhi_epi64(__m128i a, __m128i b) {
    return vrj_neon::v(vzip2q_s64(vrj_neon::s64(a), vrj_neon::s64(b)));
}
// Lane k of the result is lane (imm >> 2k) & 3 of a; imm must be a constant.
#define _mm_shuffle_epi32(a, imm) \
    __builtin_shuffle(            \
        (a), (uint32x4_t){(imm)&3u, ((imm) >> 2) & 3u, ((imm) >> 4) & 3u, ((imm) >> 6) & 3u})
// Byte k is byte b[k] & 15 of a, or 0 where b[k] has its top bit set.
inline __m128i _mm_shuffle_epi8(__m128i a, __m128i b) {
    // The mask 0x8F keeps the top bit and the low four. The Neon lookup gives 0 for any index
    // above 15, so 0x13 must first become 3 to select byte 3, while 0x85 stays out of range and
    // gives 0.
    return vrj_neon::v(vqtbl1q_u8(vrj_neon::u8(a), vandq_u8(vrj_neon::u8(b), vdupq_n_u8(0x8F))));
}
// The top bits of the 16 bytes, byte k in bit k.
inline int _mm_movemask_epi8(__m128i a) {
    static const uint8_t weights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bits = vandq_u8(vshrq_n_u8(vrj_neon::u8(a), 7), vdupq_n_u8(1));
    // Each byte is now 0 or its own weight, so a half sums to at most 255 and fits the 8-bit
    // result of vaddv_u8. With bytes 0 and 9 set, the halves give 1 and 2, together 0x201.
    const uint8x16_t w = vmulq_u8(bits, vld1q_u8(weights));
    return static_cast<int>(vaddv_u8(vget_low_u8(w))) |
           (static_cast<int>(vaddv_u8(vget_high_u8(w))) << 8);
}

// The double lanes the quantizers divide in.
inline __m128d _mm_load_pd(const double* p) { return vld1q_f64(p); }
inline __m128d _mm_mul_pd(__m128d a, __m128d b) { return vmulq_f64(a, b); }
// Uses the low two lanes only; widening to 64 bits first loses nothing, and a double holds every
// int exactly.
inline __m128d _mm_cvtepi32_pd(__m128i a) { return vcvtq_f64_s64(vmovl_s32(vget_low_s32(a))); }
// Truncated toward zero into the low two lanes, the high two 0; values
// outside int give 0x80000000, as on x86.
inline __m128i _mm_cvttpd_epi32(__m128d a) {
    const int64x2_t t = vcvtq_s64_f64(a);
    const int64x2_t lo = vdupq_n_s64(INT32_MIN), hi = vdupq_n_s64(INT32_MAX);
    // The range is tested in 64 bits, before narrowing could drop the high bits: 3e9 exceeds
    // INT32_MAX, so its lane takes lo, whose low half is 0x80000000, while -2.7 passes as -2.
    const uint64x2_t out = vorrq_u64(vcltq_s64(t, lo), vcgtq_s64(t, hi));
    const int64x2_t r = vbslq_s64(out, lo, t);
    return vcombine_s32(vmovn_s64(r), vdup_n_s32(0));
}
// Relabels the bits without converting numbers, unlike _mm_cvtepi32_pd.
inline __m128d _mm_castsi128_pd(__m128i a) { return vreinterpretq_f64_s32(a); }
inline __m128i _mm_castpd_si128(__m128d a) { return vreinterpretq_s32_f64(a); }
// Lane 0 from b, lane 1 from a.
inline __m128d _mm_move_sd(__m128d a, __m128d b) { return vcopyq_laneq_f64(a, 0, b, 0); }

#endif
