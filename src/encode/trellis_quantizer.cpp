// Rate-distortion quantization: a float transform, the trellis over one block's run-length
// symbols, and the overshoot of saturated samples against ringing.
#include "encode/trellis_quantizer.h"

#include <algorithm>
#include <cmath>

#include "common/internal.h"

namespace {

// kBasis[u][x] = c(u)/2 cos((2x + 1) u pi / 16), c(0) = 1/sqrt(2): the
// orthonormal 8-point basis.
struct Basis {
    float m[8][8];  // [u][x]
    float t[8][8];  // transposed: [x][u]
    Basis() {
        const double pi = 3.14159265358979323846;
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x)
                t[x][u] = m[u][x] = static_cast<float>((u == 0 ? std::sqrt(0.125) : 0.5) *
                                                       std::cos((2 * x + 1) * u * pi / 16));
    }
};
const Basis kBasis;

// Saturated samples may go this far past the range: the decoder clamps them
// back, so the block can follow the edge's own shape there.
const float kOvershoot = 64.0f;

// Round half away from zero, as the plain quantizer does; without a branch
// on the sign, which the processor would mispredict half the time.
inline int round_away(float v) {
    const int m = static_cast<int>(std::fabs(v) + 0.5f);
    return v < 0 ? -m : m;
}

inline int clamp_int(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

inline int size_of(int v) { return v ? 32 - __builtin_clz(static_cast<unsigned>(v)) : 0; }

// Projection onto what the table can hold, then back onto the samples that
// must stay: the unsaturated ones as they are, the saturated ones anywhere
// past their bound (up to kOvershoot). A few rounds move the saturated
// samples where the quantized block wants them, so the block rings less.
void dering(float* s, const VrJRdoComponent& c) {
    signed char sat[64];
    int hi = 0, lo = 0;
    for (int i = 0; i < 64; ++i) {
        sat[i] = s[i] >= 255.0f ? 1 : s[i] <= 0.0f ? -1 : 0;
        hi += sat[i] > 0;
        lo += sat[i] < 0;
    }
    // Nothing saturated, or a flat block: nothing rings.
    if (hi + lo == 0 || hi == 64 || lo == 64) return;
    float f[64], r[64];
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 64; ++i) r[i] = s[i] - 128.0f;
        vrj_rdo_fdct(r, f);
        for (int k = 0; k < 64; ++k)
            f[k] = static_cast<float>(round_away(f[k] * c.Inverse[k])) * c.Step[k];
        vrj_rdo_idct(f, r);
        for (int i = 0; i < 64; ++i) {
            const float v = r[i] + 128.0f;
            if (sat[i] > 0)
                s[i] = v < 255.0f ? 255.0f : v > 255.0f + kOvershoot ? 255.0f + kOvershoot : v;
            if (sat[i] < 0) s[i] = v > 0.0f ? 0.0f : v < -kOvershoot ? -kOvershoot : v;
        }
    }
}

}  // namespace

namespace {

// The 8-point AAN butterfly in float (the integer one's shape, see
// dsp/fdct.cpp): outputs scaled per frequency, in place, step apart.
inline void aan(float* p, int step) {
    const float x0 = p[0], x1 = p[step], x2 = p[2 * step], x3 = p[3 * step];
    const float x4 = p[4 * step], x5 = p[5 * step], x6 = p[6 * step], x7 = p[7 * step];
    const float t0 = x0 + x7, t7 = x0 - x7, t1 = x1 + x6, t6 = x1 - x6;
    const float t2 = x2 + x5, t5 = x2 - x5, t3 = x3 + x4, t4 = x3 - x4;
    const float t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    const float z1 = (t12 + t13) * 0.707106781f;
    p[0] = t10 + t11;
    p[4 * step] = t10 - t11;
    p[2 * step] = t13 + z1;
    p[6 * step] = t13 - z1;
    const float u10 = t4 + t5, u11 = t5 + t6, u12 = t6 + t7;
    const float z5 = (u10 - u12) * 0.382683433f;
    const float z2 = 0.541196100f * u10 + z5, z4 = 1.306562965f * u12 + z5;
    const float z3 = u11 * 0.707106781f;
    const float z11 = t7 + z3, z13 = t7 - z3;
    p[5 * step] = z13 + z2;
    p[3 * step] = z13 - z2;
    p[step] = z11 + z4;
    p[7 * step] = z11 - z4;
}

// Per frequency, what turns the butterflies' output into the orthonormal
// coefficient: found by transforming each basis image.
struct Descale {
    float d[64];
    Descale() {
        for (int k = 0; k < 64; ++k) {
            float b[64];
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) b[8 * y + x] = kBasis.m[k >> 3][y] * kBasis.m[k & 7][x];
            for (int r = 0; r < 8; ++r) aan(b + 8 * r, 1);
            for (int c = 0; c < 8; ++c) aan(b + c, 8);
            d[k] = 1.0f / b[k];
        }
    }
};
const Descale kDescale;

}  // namespace

void vrj_rdo_fdct(const float* samples, float* coefs) {
    for (int k = 0; k < 64; ++k) coefs[k] = samples[k];
    for (int r = 0; r < 8; ++r) aan(coefs + 8 * r, 1);
    for (int c = 0; c < 8; ++c) aan(coefs + c, 8);
    for (int k = 0; k < 64; ++k) coefs[k] *= kDescale.d[k];
}

// Both passes run along rows of 8 with the frequency innermost.
void vrj_rdo_idct(const float* coefs, float* samples) {
    float t[64] = {};
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            const float c = coefs[8 * v + u];
            for (int x = 0; x < 8; ++x) t[8 * v + x] += c * kBasis.m[u][x];
        }
    for (int k = 0; k < 64; ++k) samples[k] = 0;
    for (int y = 0; y < 8; ++y)
        for (int v = 0; v < 8; ++v) {
            const float b = kBasis.t[y][v];
            for (int x = 0; x < 8; ++x) samples[8 * y + x] += b * t[8 * v + x];
        }
}

// Ramchandran and Vetterli's dynamic programme in its run-length form: the
// state is the position of the last value kept. Only positions whose plain
// rounding is non-zero can hold a value (a value where rounding gives 0 costs
// both bits and error); each takes its rounded magnitude or one less. The
// cost of reaching position k from the last kept j is the error of the
// zeros between them, the value's error and Lambda times its ZRLs, symbol
// and value bits; the block ends with EOB unless position 63 holds a value.
void vrj_trellis_ac(const float* x, const VrJRdoComponent& c, int* out) {
    // zeros[p]: the error of zeroing positions 1..p; spare[p]: how much
    // more that is than the least error of 1..p (plain rounding's), which
    // grows with p.
    float zeros[64], spare[64];
    zeros[0] = spare[0] = 0;
    int pos[64], n = 0;
    const float* w = c.Weight;
    // Each position's errors first, in a loop the compiler vectorizes; then
    // the sums, whose chains of additions bound the time, on their own.
    float zero[64], kept[64];
    for (int p = 1; p < 64; ++p) {
        const float a = std::fabs(x[p]);
        const float r = a - static_cast<float>(static_cast<int>(a + 0.5f));
        zero[p] = w[p] * a * a;
        kept[p] = w[p] * (a * a - r * r);  // 0 where rounding gives 0
    }
    for (int p = 1; p < 64; ++p) {
        zeros[p] = zeros[p - 1] + zero[p];
        spare[p] = spare[p - 1] + kept[p];
    }
    // Without branches: whether a position can hold a value is a coin toss
    // the processor would mispredict.
    for (int p = 1; p < 64; ++p) {
        pos[n] = p;
        n += std::fabs(x[p]) >= 0.5f;
    }
    for (int p = 1; p < 64; ++p) out[p] = 0;
    if (n == 0) return;

    const float lambda = c.Lambda;
    const float inf = 3.0e38f;
    const int zrl = c.Ac[0xF0];
    const float zrlRate = lambda * static_cast<float>(zrl);
    // Node a (0..n-1) is pos[a] holding a value; node -1 the block's start.
    float cost[64];
    int from[64], value[64];
    for (int a = 0; a < n; ++a) {
        const int k = pos[a];
        const float ax = x[k] < 0 ? -x[k] : x[k];
        int v1 = static_cast<int>(ax + 0.5f);
        if (v1 > 1023) v1 = 1023;
        float best = inf;
        int bestFrom = -1, bestValue = v1;
        // One less only where it saves a value bit: with the same size it
        // costs the same bits and more error.
        const int lowest = v1 > 1 && (v1 & (v1 - 1)) == 0 ? v1 - 1 : v1;
        for (int v = v1; v >= lowest; --v) {
            const float d = w[k] * (ax - v) * (ax - v);
            const int s = size_of(v);
            for (int b = a - 1; b >= -1; --b) {
                const int j = b < 0 ? 0 : pos[b];
                const float gap = zeros[k - 1] - zeros[j] + d;
                // Reaching j cost at least the least error before it; so
                // from j, and from every node before it, the total is at
                // least the zeros' error up to k less what j spared.
                if (zeros[k - 1] - spare[j] + d >= best) break;
                const int run = k - j - 1;
                const int sym = ((run & 15) << 4) | s;
                if (c.Ac[sym] == 0 || (run >= 16 && zrl == 0)) continue;
                const float total = (b < 0 ? 0.0f : cost[b]) + gap + c.Rate[sym] +
                                    zrlRate * static_cast<float>(run >> 4);
                if (total < best) {
                    best = total;
                    bestFrom = b;
                    bestValue = v;
                }
            }
        }
        cost[a] = best;
        from[a] = bestFrom;
        value[a] = bestValue;
    }
    const int eob = c.Ac[0x00];
    float best = eob ? zeros[63] + lambda * static_cast<float>(eob) : inf;
    int last = -1;
    for (int a = 0; a < n; ++a) {
        if (cost[a] >= inf) continue;
        const int k = pos[a];
        float total = cost[a] + zeros[63] - zeros[k];
        if (k < 63) {
            if (eob == 0) continue;
            total += lambda * static_cast<float>(eob);
        }
        if (total < best) {
            best = total;
            last = a;
        }
    }
    if (best >= inf) {
        // No path the table can code (a table without some symbols): plain rounding.
        for (int a = 0; a < n; ++a) {
            const int k = pos[a];
            out[k] = clamp_int(round_away(x[k]), -1023, 1023);
        }
        return;
    }
    for (int a = last; a >= 0; a = from[a]) out[pos[a]] = x[pos[a]] < 0 ? -value[a] : value[a];
}

void VrJRdoComponent::SetRates() {
    for (int s = 0; s < 256; ++s)
        Rate[s] = Ac[s] ? Lambda * static_cast<float>(Ac[s] + (s & 15)) : 0.0f;
}

void vrj_rdo_transform(const short* block, const VrJRdoComponent& c, int fractionBits, float* f) {
    float s[64];
    const float unit = 1.0f / static_cast<float>(1 << fractionBits);
    for (int i = 0; i < 64; ++i) s[i] = static_cast<float>(block[i]) * unit;
    if (c.Dering) dering(s, c);
    for (int i = 0; i < 64; ++i) s[i] -= 128.0f;
    vrj_rdo_fdct(s, f);
}

void vrj_rdo_round(const float* f, const VrJRdoComponent& c, short* out) {
    for (int k = 0; k < 64; ++k)
        out[k] = static_cast<short>(clamp_int(round_away(f[k] * c.Inverse[k]), -1023, 1023));
    out[0] = static_cast<short>(clamp_int(round_away(f[0] * c.Inverse[0]), -1024, 1023));
}

void vrj_rdo_quantize(const float* f, const VrJRdoComponent& c, short* out) {
    if (!c.Trellis) return vrj_rdo_round(f, c, out);
    out[0] = static_cast<short>(clamp_int(round_away(f[0] * c.Inverse[0]), -1024, 1023));
    float x[64];
    int v[64];
    x[0] = 0;
    for (int z = 1; z < 64; ++z) x[z] = f[vrj_zigzag[z]] * c.Inverse[vrj_zigzag[z]];
    vrj_trellis_ac(x, c, v);
    for (int z = 1; z < 64; ++z) out[vrj_zigzag[z]] = static_cast<short>(v[z]);
}
