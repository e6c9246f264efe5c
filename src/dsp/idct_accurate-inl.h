// The portable accurate inverse DCT's constants and descaling, shared by its
// full-size form (idct_accurate.cpp) and its scaled forms (idct_scaled.cpp).
#ifndef VRJ_DSP_IDCT_ACCURATE_INL_H
#define VRJ_DSP_IDCT_ACCURATE_INL_H

namespace {

constexpr int C1 = 8035, C2 = 7568, C3 = 6811, C4 = 5793, C5 = 4551, C6 = 3135, C7 = 1598;
constexpr int C4b = 5792;  // the second pass's
constexpr int kPass1Shift = 10, kPass2Shift = 18;

inline int sat16(int v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

inline unsigned char to_sample(int x) {
    const int v = ((x + (1 << (kPass2Shift - 1))) >> kPass2Shift) + 128;
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

#endif
