// Downsampling by averaging, portable: shared by the compressor's colour
// kernels (dsp/rgb_to_ycc.cpp) and its driver's converters. Each including
// source gets its own copy.
#ifndef VRJ_DSP_DOWNSAMPLE_INL_H
#define VRJ_DSP_DOWNSAMPLE_INL_H

namespace {

// The mean of n values summing to sum (never negative), rounded to nearest
// with ties to even, so that halves carry no bias.
inline short mean_rounded(int sum, int n) {
    int q = sum / n;
    const int r2 = 2 * (sum - q * n);
    if (r2 > n || (r2 == n && (q & 1))) ++q;
    return static_cast<short>(q);
}

// One component's share of an MCU from a plane of its full-resolution values
// (planeStride values per row): every sample is the floor mean of its
// fx x fy pixels (fx = Hm / h, fy = Vm / v), or with rounded the mean
// rounded to nearest (accurate encoding), written into the component's
// v rows of h blocks. Sums are never negative, so the shifts are floors.
void downsample_mcu(const short* plane, int planeStride, int h, int v, int fx, int fy,
                    short* blocks, bool rounded = false) {
    const int n = fx * fy;
    if (rounded && n > 1) {
        for (int bv = 0; bv < v; ++bv)
            for (int bh = 0; bh < h; ++bh, blocks += 64) {
                const short* src = plane + (8 * bv * fy) * planeStride + 8 * bh * fx;
                for (int r = 0; r < 8; ++r, src += fy * planeStride)
                    for (int k = 0; k < 8; ++k) {
                        int sum = 0;
                        for (int dy = 0; dy < fy; ++dy)
                            for (int dx = 0; dx < fx; ++dx)
                                sum += src[dy * planeStride + k * fx + dx];
                        blocks[8 * r + k] = mean_rounded(sum, n);
                    }
            }
        return;
    }
    for (int bv = 0; bv < v; ++bv)
        for (int bh = 0; bh < h; ++bh, blocks += 64) {
            const short* src = plane + (8 * bv * fy) * planeStride + 8 * bh * fx;
            if (n == 1) {
                for (int r = 0; r < 8; ++r, src += planeStride)
                    for (int k = 0; k < 8; ++k) blocks[8 * r + k] = src[k];
            } else if (fx == 2 && fy == 2) {
                for (int r = 0; r < 8; ++r, src += 2 * planeStride) {
                    const short* s1 = src + planeStride;
                    for (int k = 0; k < 8; ++k)
                        blocks[8 * r + k] = static_cast<short>(
                            (src[2 * k] + src[2 * k + 1] + s1[2 * k] + s1[2 * k + 1]) >> 2);
                }
            } else if (fx == 2 && fy == 1) {
                for (int r = 0; r < 8; ++r, src += planeStride)
                    for (int k = 0; k < 8; ++k)
                        blocks[8 * r + k] = static_cast<short>((src[2 * k] + src[2 * k + 1]) >> 1);
            } else {
                for (int r = 0; r < 8; ++r, src += fy * planeStride)
                    for (int k = 0; k < 8; ++k) {
                        int sum = 0;
                        for (int dy = 0; dy < fy; ++dy)
                            for (int dx = 0; dx < fx; ++dx)
                                sum += src[dy * planeStride + k * fx + dx];
                        blocks[8 * r + k] = static_cast<short>(sum / n);
                    }
            }
        }
}

}  // namespace

#endif
