// A plain reference of the compressor's arithmetic for the tests:
// quality tables, RGB to YCbCr, downsampling by averaging with edge replication,
// the scaled forward DCT and rounded quantization, written straight from the
// formulas (no lookup tables, no reciprocals, no shared code with the library).
#ifndef VRJ_TESTS_SUPPORT_ENCODE_MODEL_H
#define VRJ_TESTS_SUPPORT_ENCODE_MODEL_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace model {

// ITU-T T.81 Tables K.1 and K.2, natural order.
inline const unsigned* std_quant(int chroma) {
    static const unsigned lum[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                     58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                     22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                     77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                     103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
    static const unsigned chr[64] = {
        17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
        99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
    return chroma ? chr : lum;
}

// The quality-scaled table; baseline clamps to 255.
inline std::array<unsigned, 64> quant_table(int quality, int chroma, bool baseline) {
    const int q = std::min(100, std::max(1, quality));
    // Percent scale: quality 50 gives 100, 75 gives 50, 1 gives 5000 and 100 gives 0.
    const int scale = q <= 50 ? 5000 / q : 2 * (100 - q);
    std::array<unsigned, 64> t{};
    for (int k = 0; k < 64; ++k) {
        // Adding 50 rounds to the nearest whole step: at quality 75 the entry 16 becomes (16 * 50
        // + 50) / 100 = 8.
        long v = (static_cast<long>(std_quant(chroma)[k]) * scale + 50) / 100;
        // The lower bound matters at quality 100, where the scale is 0: a zero entry would make
        // fdct_quantize divide by zero.
        v = std::max(1L, std::min(32767L, v));
        if (baseline) v = std::min(255L, v);
        t[k] = static_cast<unsigned>(v);
    }
    return t;
}

// Integer division truncates toward zero, so negative x is negated and rounded up first: x = -1, n
// = 8 gives -((1 + 255) / 256) = -1, not 0.
inline int floor_shift(long long x, int n) {  // floor(x / 2^n) without relying on >>
    const long long d = 1LL << n;
    return static_cast<int>(x >= 0 ? x / d : -((-x + d - 1) / d));
}

// RGB to YCbCr as the encoder tables define it (0..255, 1..256, 1..256).
inline void rgb_ycc(int r, int g, int b, int* y, int* cb, int* cr) {
    const int drg = r - g, dbg = b - g;
    // The weights are in 1/1024 (306 is about 0.299, 117 about 0.114); the shift by 8 leaves
    // quarter units for the final division by 4, and the + 2 is that division's rounding half.
    // Gray input has both differences 0, so y equals g exactly.
    const int yrg = floor_shift(306LL * drg + 128, 8) + 2;
    const int ybg = floor_shift(117LL * dbg + 128, 8);
    // Chroma is held in half units until the last division by 2. Pure blue (0, 0, 255) gives cbrg
    // = 1 and cb = (1 + 255 + 256) / 2 = 256, which does not fit a byte, so the results must stay
    // int.
    const int cbrg = floor_shift(256LL - 173 * drg, 9) + 1;
    const int crbg = floor_shift(256LL - 83 * dbg, 9) + 1;
    *y = g + (ybg + yrg) / 4;
    *cb = (cbrg + dbg + 256) / 2;
    *cr = (crbg + drg + 256) / 2;
}

// The per-frequency scale that butterfly leaves in its outputs, as a row factor times a column
// factor with 15 fractional bits; k = 0 gives 32768.
inline int scale_factor(int k) {
    auto s = [](int i) { return i == 0 ? 1.0 : std::sqrt(2.0) * std::cos(i * M_PI / 16); };
    return static_cast<int>(std::lround(32768 * s(k / 8) * s(k % 8)));
}

// Drops 8 bits with rounding before multiplying by a constant in 1/256 units (181 is about
// 0.7071). Multiplying first would overflow int for large inputs and would also change the low
// bits.
inline int m8(int x, int c) { return floor_shift(x + 128LL, 8) * c; }

// One 8-point DCT pass, in place. Outputs are not normalized; fdct_quantize puts the missing
// factors into its divisor.
inline void butterfly(int* x) {
    const int t0 = x[0] + x[7], t7 = x[0] - x[7], t1 = x[1] + x[6], t6 = x[1] - x[6];
    const int t2 = x[2] + x[5], t5 = x[2] - x[5], t3 = x[3] + x[4], t4 = x[3] - x[4];
    const int t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    int y[8];
    y[0] = t10 + t11;
    y[4] = t10 - t11;
    const int z1 = m8(t12 + t13, 181);
    y[2] = t13 + z1;
    y[6] = t13 - z1;
    const int u10 = t4 + t5, u11 = t5 + t6, u12 = t6 + t7;
    // z5 is the part shared by both odd rotations, so z2 and z4 must subtract the same rounded
    // value.
    const int z5 = m8(u12 - u10, 98);
    const int z2 = m8(u10, 139) - z5;
    const int z4 = m8(u12, 334) - z5;
    const int z3 = m8(u11, 181);
    const int z11 = t7 + z3, z13 = t7 - z3;
    y[5] = z13 + z2;
    y[3] = z13 - z2;
    y[1] = z11 + z4;
    y[7] = z11 - z4;
    std::copy(y, y + 8, x);
}

// Samples (row-major) and table values (natural order) to quantized coefficients.
inline std::array<int, 64> fdct_quantize(const int* samples, const unsigned* table) {
    int ws[64];
    for (int r = 0; r < 8; ++r) {
        int x[8];
        // Centres the samples on zero and adds 16 fractional bits. The magnitude is at most 2^23
        // here, and the DC sum over 64 samples at most 2^29, which still fits an int.
        for (int k = 0; k < 8; ++k) x[k] = (samples[8 * r + k] - 128) * 65536;
        butterfly(x);
        for (int k = 0; k < 8; ++k) ws[8 * r + k] = x[k];
    }
    std::array<int, 64> out{};
    for (int c = 0; c < 8; ++c) {
        int x[8];
        for (int k = 0; k < 8; ++k) x[k] = ws[8 * k + c];
        butterfly(x);
        for (int k = 0; k < 8; ++k) {
            // The two passes leave a coefficient times 8 * 65536 * its scale factor; dropping 4
            // bits below leaves 15, matching scale_factor. A flat block of 136 with table entry 16
            // has DC 2^25, so d = 2097152, q = 524288 and the result is 4.
            const long long q = static_cast<long long>(table[8 * k + c]) * scale_factor(8 * k + c);
            const long long d = floor_shift(x[k] + 8LL, 4);
            // Half the divisor is added away from zero, so the truncating division rounds to
            // nearest, symmetrically for both signs.
            const long long t = x[k] >= 0 ? d + q / 2 : d - q / 2;
            out[8 * k + c] = static_cast<int>(t / q);  // truncating
        }
    }
    return out;
}

// What a frame is made of, after the compressor's defaults.
struct Frame {
    int width = 0, height = 0, comps = 0;
    bool rgb = false;           // input RGB, converted to YCbCr
    // Each needs an entry for every component; tq picks the component's slot in the tables
    // argument.
    std::vector<int> h, v, tq;  // per component
};

// Quantized blocks of one component, WidthInBlocks x HeightInBlocks, row-major.
struct CompBlocks {
    // Counts cover the component's own size only, without padding to whole MCUs.
    int wb = 0, hb = 0;
    std::vector<std::array<int, 64>> blocks;
};

// pixels: width x height x comps interleaved. tables: natural order by slot.
inline std::vector<CompBlocks> encode(const std::vector<std::uint8_t>& pixels, const Frame& f,
                                      const std::vector<std::array<unsigned, 64>>& tables) {
    const int hm = *std::max_element(f.h.begin(), f.h.end());
    const int vm = *std::max_element(f.v.begin(), f.v.end());
    auto value = [&](int x, int y, int c) {
        // Coordinates past the right or bottom edge repeat the last column or row, which fills
        // partial blocks and averaging cells.
        x = std::min(x, f.width - 1);
        y = std::min(y, f.height - 1);
        const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * f.width + x) * f.comps];
        if (!f.rgb) return static_cast<int>(p[c]);
        int yy, cb, cr;
        rgb_ycc(p[0], p[1], p[2], &yy, &cb, &cr);
        return c == 0 ? yy : c == 1 ? cb : cr;
    };
    std::vector<CompBlocks> out(f.comps);
    for (int c = 0; c < f.comps; ++c) {
        // Exact only when each factor divides the largest one, as 1 divides 2.
        const int fx = hm / f.h[c], fy = vm / f.v[c];
        // Rounded up: width 17 at factor 1 of 2 gives 9 columns, hence 2 blocks.
        const int cw = (f.h[c] * f.width + hm - 1) / hm, ch = (f.v[c] * f.height + vm - 1) / vm;
        CompBlocks& cb = out[c];
        cb.wb = (cw + 7) / 8;
        cb.hb = (ch + 7) / 8;
        for (int by = 0; by < cb.hb; ++by)
            for (int bx = 0; bx < cb.wb; ++bx) {
                int s[64];
                for (int i = 0; i < 64; ++i) {
                    const int sx = 8 * bx + i % 8, sy = 8 * by + i / 8;
                    int sum = 0;
                    for (int dy = 0; dy < fy; ++dy)
                        for (int dx = 0; dx < fx; ++dx) sum += value(sx * fx + dx, sy * fy + dy, c);
                    // The mean truncates: four samples adding up to 7 give 1. Edge replication
                    // keeps the divisor the same everywhere.
                    s[i] = sum / (fx * fy);
                }
                cb.blocks.push_back(fdct_quantize(s, tables[f.tq[c]].data()));
            }
    }
    return out;
}

}  // namespace model

#endif

namespace model {

// Dequantized blocks through an exact (double) inverse DCT, rounded and
// clamped, each component upsampled by replication: the interleaved image a
// decoder without fancy upsampling should come close to, in the coded space.
inline std::vector<std::uint8_t> reconstruct(const std::vector<CompBlocks>& comps, const Frame& f,
                                             const std::vector<std::array<unsigned, 64>>& tables) {
    // Frame and tables must be the ones the blocks were encoded with, since sizes, subsampling and
    // steps are derived from them again.
    const int hm = *std::max_element(f.h.begin(), f.h.end());
    const int vm = *std::max_element(f.v.begin(), f.v.end());
    double cosv[8][8];
    for (int x = 0; x < 8; ++x)
        for (int u = 0; u < 8; ++u)
            cosv[x][u] = (u == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * x + 1) * u * M_PI / 16);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(f.width) * f.height * f.comps);
    for (int c = 0; c < f.comps; ++c) {
        const CompBlocks& cb = comps[c];
        // The plane holds whole blocks, so it can be larger than the component; rows are pw apart.
        std::vector<std::uint8_t> plane(static_cast<std::size_t>(cb.wb) * 8 * cb.hb * 8);
        const int pw = cb.wb * 8;
        for (int b = 0; b < cb.wb * cb.hb; ++b) {
            const auto& blk = cb.blocks[b];
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    double s = 0;
                    for (int v = 0; v < 8; ++v)
                        for (int u = 0; u < 8; ++u)
                            s += cosv[y][v] * cosv[x][u] * blk[8 * v + u] *
                                 tables[f.tq[c]][8 * v + u];
                    // Dividing by 4 completes the DCT normalization and 128 undoes the level
                    // shift: a lone DC of 4 with step 16 gives s = 32 and sample 136. Clamping
                    // comes before the narrowing cast, which would otherwise wrap.
                    const long r = std::lround(s / 4 + 128);
                    plane[(static_cast<std::size_t>(b / cb.wb) * 8 + y) * pw + (b % cb.wb) * 8 +
                          x] = static_cast<std::uint8_t>(std::min(255L, std::max(0L, r)));
                }
        }
        // With fx = 2, output columns 0 and 1 both read plane column 0; padding samples beyond the
        // image are never copied.
        const int fx = hm / f.h[c], fy = vm / f.v[c];
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x)
                out[(static_cast<std::size_t>(y) * f.width + x) * f.comps + c] =
                    plane[static_cast<std::size_t>(y / fy) * pw + x / fx];
    }
    return out;
}

}  // namespace model
