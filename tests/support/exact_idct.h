// exact_idct: a component's samples by a double-precision inverse DCT of
// libjpeg's coefficients, the reference the accurate paths are measured by.
#ifndef VRJ_TESTS_SUPPORT_EXACT_IDCT_H
#define VRJ_TESTS_SUPPORT_EXACT_IDCT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "oracle/oracle.h"

namespace vrjtest {

struct Plane {
    int w = 0, h = 0;
    std::vector<double> v;
    double at(int x, int y) const {
        x = std::min(std::max(x, 0), w - 1);  // edges repeat their samples
        y = std::min(std::max(y, 0), h - 1);
        return v[static_cast<std::size_t>(y) * w + x];
    }
};

// A component's samples (level shift included, unrounded, unlimited) over
// its own size: ceil(image size x factor / largest factor).
inline Plane component_plane(const oracle::Coefficients& co, const oracle::Component& comp) {
    const double pi = std::acos(-1.0);
    double basis[8][8];  // basis[n][u] = C(u) cos((2n + 1) u pi / 16) / 2
    for (int n = 0; n < 8; ++n)
        for (int u = 0; u < 8; ++u)
            basis[n][u] = (u ? 1.0 : std::sqrt(0.5)) * std::cos((2 * n + 1) * u * pi / 16) / 2;
    Plane p;
    p.w = (co.width * comp.h + co.max_h - 1) / co.max_h;
    p.h = (co.height * comp.v + co.max_v - 1) / co.max_v;
    p.v.resize(static_cast<std::size_t>(p.w) * p.h);
    for (int by = 0; by * 8 < p.h; ++by)
        for (int bx = 0; bx * 8 < p.w; ++bx) {
            const std::int16_t* b = comp.block(bx, by);
            double rows[8][8];  // vertical positions x horizontal frequencies
            for (int y = 0; y < 8; ++y)
                for (int v = 0; v < 8; ++v) {
                    double s = 0;
                    for (int u = 0; u < 8; ++u)
                        s += basis[y][u] * b[8 * u + v] * comp.quant[8 * u + v];
                    rows[y][v] = s;
                }
            for (int y = 0; y < 8 && by * 8 + y < p.h; ++y)
                for (int x = 0; x < 8 && bx * 8 + x < p.w; ++x) {
                    double s = 128;
                    for (int v = 0; v < 8; ++v) s += basis[x][v] * rows[y][v];
                    p.v[static_cast<std::size_t>(by * 8 + y) * p.w + bx * 8 + x] = s;
                }
        }
    return p;
}

}  // namespace vrjtest

#endif
