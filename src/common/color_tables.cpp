// The colour lookup tables of both directions, built at compile time.
#include "common/internal.h"

namespace {

// Right shift that rounds toward minus infinity for negative values too,
// independent of how the compiler shifts signed numbers.
constexpr int asr(int value, int bits) {
    return value >= 0 ? (value >> bits) : -((-value + (1 << bits) - 1) >> bits);
}

constexpr VrJColorTables build_color_tables() {
    VrJColorTables t{};
    // Decoder: chroma sample i, fixed point with 10 (R, B) or 8 (G, four
    // times the term) fractional bits, rounded to nearest.
    for (int i = 0; i < 256; ++i) {
        const int c = i - 128;
        t.RCr[i] = static_cast<short>(asr(1436 * c + 512, 10));
        t.BCb[i] = static_cast<short>(asr(1815 * c + 512, 10));
        t.GCr[i] = static_cast<short>(asr(-731 * c + 128, 8));
        t.GCb[i] = static_cast<short>(asr(-352 * c + 128, 8) + 2);
    }
    // Encoder: difference d = i - 256 of two samples; entry 0 is never used.
    // Y tables hold four times the term (8 fractional bits), Cb/Cr twice
    // the term (9 fractional bits), each with the bias of its division.
    for (int i = 1; i < 512; ++i) {
        const int d = i - 256;
        t.YRG[i] = static_cast<short>(asr(306 * d + 128, 8) + 2);
        t.YBG[i] = static_cast<short>(asr(117 * d + 128, 8));
        t.CbRG[i] = static_cast<short>(asr(256 - 173 * d, 9) + 1);
        t.CrBG[i] = static_cast<short>(asr(256 - 83 * d, 9) + 1);
    }
    return t;
}

}  // namespace

// Constant initialisation puts the tables in read-only data: no static
// initialisation order to worry about. External linkage comes from the
// declaration in common/internal.h.
constexpr VrJColorTables vrj_color = build_color_tables();
