// Smooth (triangle) upsampling of 2x1 and 2x2 chroma, portable form.
//
// An output sample between two input samples takes 3/4 of the nearer one and
// 1/4 of the farther one: out[2i] = (3 in[i] + in[i - 1]) / 4 and
// out[2i + 1] = (3 in[i] + in[i + 1]) / 4, rounded to nearest (+2 before the
// shift). Vertically the same weights first give column sums 3 near + far
// (4 times the sample, 10 bits), then the horizontal pass divides by 16 with
// +8. The edges repeat their sample (the caller stores in[-1] and in[n]).
// The accurate forms round ties down for even outputs and up for odd ones
// (+1 and +2, +7 and +8), so that halves carry no bias.
#include "common/internal.h"
#include "dsp/kernels.h"

namespace {

template <int EvenRound, int OddRound>
void upsample21(const unsigned char* in, unsigned n, unsigned char* out) {
    for (unsigned i = 0; i < n; ++i) {
        const int c3 = 3 * in[i];
        out[2 * i] = static_cast<unsigned char>(
            (c3 + in[static_cast<std::ptrdiff_t>(i) - 1] + EvenRound) >> 2);
        out[2 * i + 1] = static_cast<unsigned char>((c3 + in[i + 1] + OddRound) >> 2);
    }
}

template <int EvenRound, int OddRound>
void upsample22(const unsigned char* near, const unsigned char* far, unsigned n,
                unsigned char* out) {
    int left = 3 * near[-1] + far[-1];
    int cur = 3 * near[0] + far[0];
    for (unsigned i = 0; i < n; ++i) {
        const int right = 3 * near[i + 1] + far[i + 1];
        out[2 * i] = static_cast<unsigned char>((3 * cur + left + EvenRound) >> 4);
        out[2 * i + 1] = static_cast<unsigned char>((3 * cur + right + OddRound) >> 4);
        left = cur;
        cur = right;
    }
}

}  // namespace

void vrj_upsample21_portable(const unsigned char* in, unsigned n, unsigned char* out) {
    upsample21<2, 2>(in, n, out);
}

void vrj_upsample22_portable(const unsigned char* near, const unsigned char* far, unsigned n,
                             unsigned char* out) {
    upsample22<8, 8>(near, far, n, out);
}

void vrj_upsample21_accurate_portable(const unsigned char* in, unsigned n, unsigned char* out) {
    upsample21<1, 2>(in, n, out);
}

void vrj_upsample22_accurate_portable(const unsigned char* near, const unsigned char* far,
                                      unsigned n, unsigned char* out) {
    upsample22<7, 8>(near, far, n, out);
}

void vrj_upsample_dup_portable(const unsigned char* in, unsigned n, unsigned char* out) {
    for (unsigned i = 0; i < n; ++i) out[2 * i] = out[2 * i + 1] = in[i];
}
