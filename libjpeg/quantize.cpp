// quantize: colour-mapped output (quantize_colors): a colour cube or a median-cut map, with
// dithering.
//
// The codec delivers full-colour rows; libjpeg clients may ask for a
// colormap and one index per pixel instead. One pass uses an even cube of
// levels; two passes build a histogram of the whole image first and cut it
// into boxes of about equal population (median cut). Floyd-Steinberg error
// diffusion is applied unless the client asked for no dithering.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decompress_internal.h"

namespace {

// Turns rows of full-colour samples into one colormap index per pixel. A start call builds the
// state held in cinfo->master->quantizer and picks the map: the client's own, an even cube, or a
// median-cut map that exists only after a counting pass. In that last case the order is start,
// count rows, finish the prescan, then quantize rows; the other two go from start straight to
// quantizing. Each pixel is resolved by lookup, which sums precomputed cube indices or uses a
// cache of nearest entries per colour cell. With dithering, error rows carry over between calls,
// so rows must come top to bottom.
constexpr int kHistR = 32, kHistG = 64, kHistB = 32;  // 5, 6 and 5 bits
constexpr int kHistCells = kHistR * kHistG * kHistB;

// Owned through cinfo->master->quantizer. The four pointers hold malloc-family blocks that
// dropin_quantize_release frees; one that the chosen mode does not need stays null, and lookup
// relies on that for cache.
struct Quantizer {
    int nc = 0;            // components per input pixel
    bool dither = false;   // Floyd-Steinberg
    bool twoPass = false;  // histogram pass pending or done
    bool prescanned = false;
    int colors = 0;
    unsigned char map[256][4] = {};
    std::uint32_t* hist = nullptr;   // two passes: pixel counts per cell
    // Sixteen bits are needed because entry 255 is stored as 256, with 0 reserved for an empty
    // cell.
    std::uint16_t* cache = nullptr;  // nearest map entry + 1 per cell, 0 unknown
    int* errors = nullptr;           // (width + 2) x nc, this row and the next
    int* nextErrors = nullptr;
    JDIMENSION width = 0;
    // One pass: the cube's index of each sample value, per component,
    // already times the component's stride in the map.
    bool cube = false;
    int cubeIndex[4][256] = {};
};

j_common_ptr common(j_decompress_ptr cinfo) { return reinterpret_cast<j_common_ptr>(cinfo); }

Quantizer* quantizer_of(j_decompress_ptr cinfo) {
    return static_cast<Quantizer*>(cinfo->master->quantizer);
}

// Drops the low 3, 2 and 3 bits and packs the rest with blue varying fastest. (200, 100, 50)
// becomes levels 25, 25, 6 and cell (25 * 64 + 25) * 32 + 6 = 52006; white gives the last cell,
// 65535. The loops over hist repeat this layout by hand, so they must change together.
int cell_of(int r, int g, int b) { return ((r >> 3) * kHistG + (g >> 2)) * kHistB + (b >> 3); }
int cell_of_gray(int v) { return v; }

// Full search of the map by weighted squared distance. With three components a miss of 10 costs
// 400 in green, 300 in red and 200 in blue. A bestDist of -1 means no candidate yet, and the
// strict comparison lets the lowest index win a tie.
int nearest(const Quantizer* q, const int* px) {
    int best = 0;
    long bestDist = -1;
    for (int i = 0; i < q->colors; ++i) {
        long d = 0;
        for (int c = 0; c < q->nc; ++c) {
            const long diff = static_cast<long>(q->map[i][c]) - px[c];
            // Green weighs most, blue least, for three components.
            const long w = q->nc == 3 ? (c == 1 ? 4 : (c == 0 ? 3 : 2)) : 1;
            d += w * diff * diff;
        }
        if (bestDist < 0 || d < bestDist) {
            bestDist = d;
            best = i;
        }
    }
    return best;
}

// The colour cube: per component the largest number of levels whose
// product stays within the colours asked for, green first, then red.
void build_cube(Quantizer* q, int desired) {
    int levels[4] = {1, 1, 1, 1};
    int n = 1;
    while (true) {
        long prod = 1;
        for (int c = 0; c < q->nc; ++c) prod *= n + 1;
        if (prod > desired) break;
        ++n;
    }
    for (int c = 0; c < q->nc; ++c) levels[c] = n;
    static const int order3[3] = {1, 0, 2};
    bool grew = true;
    // Spends what the equal split left over, one level at a time, until no component can grow. For
    // 256 colours and three components the equal split is 6 x 6 x 6 = 216; green grows to 7 for
    // 252, and one more level anywhere would exceed 256.
    while (grew) {
        grew = false;
        for (int k = 0; k < q->nc; ++k) {
            const int c = q->nc == 3 ? order3[k] : k;
            long prod = 1;
            for (int j = 0; j < q->nc; ++j) prod *= (j == c ? levels[j] + 1 : levels[j]);
            if (prod <= desired) {
                ++levels[c];
                grew = true;
            }
        }
    }
    int total = 1;
    for (int c = 0; c < q->nc; ++c) total *= levels[c];
    q->colors = total;
    q->cube = true;
    int stride = 1;
    // The last component varies fastest. With levels 6, 7, 6 the strides are 42, 6 and 1, so red
    // 128 maps to level (128 * 5 + 127) / 255 = 3 and contributes 126. Storing level times stride
    // lets lookup get by with additions.
    for (int c = q->nc - 1; c >= 0; --c) {
        for (int v = 0; v < 256; ++v) {
            // The nearest level: levels spread evenly over 0..255.
            const int l = levels[c] > 1 ? (v * (levels[c] - 1) + 127) / 255 : 0;
            q->cubeIndex[c][v] = l * stride;
        }
        stride *= levels[c];
    }
    // Takes index i apart in the same component order as the strides above; another order would
    // make the map disagree with cubeIndex.
    for (int i = 0; i < total; ++i) {
        int rest = i;
        for (int c = q->nc - 1; c >= 0; --c) {
            const int l = rest % levels[c];
            rest /= levels[c];
            // Spreads the levels over 0..255 with rounding: level 3 of 6 becomes (765 + 2) / 5 =
            // 153. A component with a single level gets mid-scale 128, which also avoids dividing
            // by zero.
            q->map[i][c] = static_cast<unsigned char>(
                levels[c] > 1 ? (l * 255 + (levels[c] - 1) / 2) / (levels[c] - 1) : 128);
        }
    }
}

struct Box {
    int lo[3], hi[3];  // inclusive cell ranges
    std::uint64_t count;
};

std::uint64_t box_count(const Quantizer* q, const Box& b) {
    std::uint64_t n = 0;
    for (int r = b.lo[0]; r <= b.hi[0]; ++r)
        for (int g = b.lo[1]; g <= b.hi[1]; ++g)
            for (int bl = b.lo[2]; bl <= b.hi[2]; ++bl)
                n += q->hist[(r * kHistG + g) * kHistB + bl];
    return n;
}

// Shrinks a box to the cells that hold pixels.
void shrink(const Quantizer* q, Box* b) {
    // Starts with the bounds crossed over, so that the first populated cell pulls both ends to
    // itself.
    int lo[3] = {b->hi[0], b->hi[1], b->hi[2]}, hi[3] = {b->lo[0], b->lo[1], b->lo[2]};
    bool any = false;
    for (int r = b->lo[0]; r <= b->hi[0]; ++r)
        for (int g = b->lo[1]; g <= b->hi[1]; ++g)
            for (int bl = b->lo[2]; bl <= b->hi[2]; ++bl)
                if (q->hist[(r * kHistG + g) * kHistB + bl]) {
                    any = true;
                    const int v[3] = {r, g, bl};
                    for (int a = 0; a < 3; ++a) {
                        if (v[a] < lo[a]) lo[a] = v[a];
                        if (v[a] > hi[a]) hi[a] = v[a];
                    }
                }
    if (!any) return;
    for (int a = 0; a < 3; ++a) {
        b->lo[a] = lo[a];
        b->hi[a] = hi[a];
    }
}

// Median cut over the histogram (gray uses the first axis only).
void build_median_cut(Quantizer* q, int desired) {
    Box boxes[256];
    const bool gray = q->nc == 1;
    const int dims[3] = {gray ? 256 : kHistR, gray ? 1 : kHistG, gray ? 1 : kHistB};
    // Cell width in sample values times a colour weight. The full ranges measure 31 * 16 = 496 in
    // red, 63 * 12 = 756 in green and 31 * 8 = 248 in blue, so an unshrunk colour box is first cut
    // across green. Zero keeps gray on its one axis.
    const int scale[3] = {gray ? 1 : 8 * 2, gray ? 0 : 4 * 3,
                          gray ? 0 : 8 * 1};  // weights per cell step
    int n = 1;
    boxes[0] = Box{{0, 0, 0}, {dims[0] - 1, dims[1] - 1, dims[2] - 1}, 0};
    // Gray has its own 1-D layout: index = value.
    if (!gray) shrink(q, &boxes[0]);
    while (n < desired) {
        // Split the box with the longest weighted side that can be split.
        int pick = -1, axis = 0;
        long longest = 0;
        for (int i = 0; i < n; ++i) {
            for (int a = 0; a < 3; ++a) {
                const long len = static_cast<long>(boxes[i].hi[a] - boxes[i].lo[a]) * scale[a];
                // Starting from 0 with a strict comparison, a box of one cell is not picked. When
                // no box has a side left to cut, pick stays -1 and the map ends up with fewer
                // colours than asked for.
                if (len > longest) {
                    longest = len;
                    pick = i;
                    axis = a;
                }
            }
        }
        if (pick < 0) break;
        Box& b = boxes[pick];
        // The population median along the axis.
        std::uint64_t total = 0;
        std::uint64_t slab[256] = {};
        for (int v = b.lo[axis]; v <= b.hi[axis]; ++v) {
            Box s = b;
            s.lo[axis] = s.hi[axis] = v;
            if (gray) {
                slab[v - b.lo[axis]] = q->hist[v];
            } else {
                slab[v - b.lo[axis]] = box_count(q, s);
            }
            total += slab[v - b.lo[axis]];
        }
        int cut = b.lo[axis];
        std::uint64_t acc = 0;
        // Stops before the last slab so that the second half keeps at least one. Slabs of 10, 50
        // and 40 pixels total 100; after the second, 60 * 2 reaches 100, so the cut falls there
        // and the halves hold 60 and 40.
        for (int v = b.lo[axis]; v < b.hi[axis]; ++v) {
            acc += slab[v - b.lo[axis]];
            cut = v;
            if (acc * 2 >= total) break;
        }
        Box second = b;
        b.hi[axis] = cut;
        second.lo[axis] = cut + 1;
        // Gray boxes are not shrunk, since shrink indexes hist by the 5-6-5 layout while the gray
        // histogram has just 256 entries. A gray box may therefore be empty, and its map entry
        // then falls back to the middle of its range.
        if (!gray) {
            shrink(q, &b);
            shrink(q, &second);
        }
        boxes[n++] = second;
    }
    // Each box's colour: the pixel-weighted mean of its cells' centres.
    q->colors = n;
    for (int i = 0; i < n; ++i) {
        const Box& b = boxes[i];
        double sum[3] = {0, 0, 0};
        double count = 0;
        if (gray) {
            for (int v = b.lo[0]; v <= b.hi[0]; ++v) {
                sum[0] += static_cast<double>(q->hist[v]) * v;
                count += q->hist[v];
            }
            q->map[i][0] = static_cast<unsigned char>(count > 0 ? sum[0] / count + 0.5
                                                                : (b.lo[0] + b.hi[0]) / 2);
            continue;
        }
        for (int r = b.lo[0]; r <= b.hi[0]; ++r)
            for (int g = b.lo[1]; g <= b.hi[1]; ++g)
                for (int bl = b.lo[2]; bl <= b.hi[2]; ++bl) {
                    const double w = q->hist[(r * kHistG + g) * kHistB + bl];
                    sum[0] += w * (r * 8 + 4);
                    sum[1] += w * (g * 4 + 2);
                    sum[2] += w * (bl * 8 + 4);
                    count += w;
                }
        for (int c = 0; c < 3; ++c) {
            const double mid = c == 1 ? (b.lo[c] + b.hi[c]) * 2 + 2 : (b.lo[c] + b.hi[c]) * 4 + 4;
            const double v = count > 0 ? sum[c] / count : mid;
            q->map[i][c] = static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v + 0.5));
        }
    }
}

// Publishes the map as cinfo->colormap (component rows).
bool publish_colormap(j_decompress_ptr cinfo, Quantizer* q) {
    // Rows are components and columns are entries, the transpose of q->map. The memory belongs to
    // the image pool and goes away with it, not with the quantizer.
    JSAMPARRAY cmap =
        (*cinfo->mem->alloc_sarray)(common(cinfo), JPOOL_IMAGE, static_cast<JDIMENSION>(q->colors),
                                    static_cast<JDIMENSION>(q->nc));
    if (!cmap) return false;
    for (int c = 0; c < q->nc; ++c)
        for (int i = 0; i < q->colors; ++i) cmap[c][i] = q->map[i][c];
    cinfo->colormap = cmap;
    cinfo->actual_number_of_colors = q->colors;
    return true;
}

// Expects px clamped to 0..255, as the components index tables directly. The cube needs no search;
// otherwise a cell's first use runs nearest and later pixels of that cell reuse the answer.
// Without a cache each call searches the map.
int lookup(Quantizer* q, const int* px) {
    if (q->cube) {
        int idx = 0;
        for (int c = 0; c < q->nc; ++c) idx += q->cubeIndex[c][px[c]];
        return idx;
    }
    if (!q->cache) return nearest(q, px);
    const int cell = q->nc == 1 ? cell_of_gray(px[0]) : cell_of(px[0], px[1], px[2]);
    if (!q->cache[cell]) {
        int centre[3];
        if (q->nc == 1) {
            centre[0] = px[0];
        } else {
            // Searches from the centre of the cell, not from the pixel, so the cached entry does
            // not depend on which pixel arrived first. Red 200 to 207 all search as 204.
            centre[0] = (px[0] & ~7) + 4;
            centre[1] = (px[1] & ~3) + 2;
            centre[2] = (px[2] & ~7) + 4;
        }
        q->cache[cell] = static_cast<std::uint16_t>(nearest(q, centre) + 1);
    }
    return q->cache[cell] - 1;
}

// The nearest-colour cache of a map other than the cube (gray or three
// components; four search the map every time).
bool allocate_cache(j_decompress_ptr cinfo, Quantizer* q) {
    // Old entries refer to the previous map, so the cache is dropped and begun again empty
    // whenever the map changes.
    std::free(q->cache);
    q->cache = nullptr;
    if (q->nc != 1 && q->nc != 3) return true;
    const std::size_t cells = q->nc == 1 ? 256 : kHistCells;
    q->cache = static_cast<std::uint16_t*>(std::calloc(cells, sizeof(std::uint16_t)));
    if (!q->cache) {
        dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 34);
        return false;
    }
    return true;
}

}  // namespace

// Replaces an earlier quantizer, then validates before allocating. A colormap already set on cinfo
// counts as the client's, and the limits on desired colours are then not applied. Returns false
// after raising an error.
bool dropin_quantize_start(j_decompress_ptr cinfo) {
    dropin_quantize_release(cinfo);
    // The codec's samples per pixel: three for every RGB order.
    const int out = dropin_int_of(cinfo->out_color_space);
    const bool rgb = out == JCS_RGB || (out >= JCS_EXT_RGB && out <= JCS_EXT_ARGB);
    const int nc = rgb ? 3 : cinfo->out_color_components;
    if (nc < 1 || nc > 4) {
        dropin_raise(common(cinfo), JERR_QUANT_COMPONENTS, 4);
        return false;
    }
    const bool external = cinfo->colormap != nullptr;
    const int desired = cinfo->desired_number_of_colors;
    if (!external && desired < 2) {
        dropin_raise(common(cinfo), JERR_QUANT_FEW_COLORS, 2);
        return false;
    }
    if (!external && desired > 256) {
        dropin_raise(common(cinfo), JERR_QUANT_MANY_COLORS, 256);
        return false;
    }
    auto* q = new (std::nothrow) Quantizer;
    if (!q) {
        dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 30);
        return false;
    }
    // Attached before the remaining allocations, so that after a failure below
    // dropin_quantize_release can still find and free what was allocated.
    cinfo->master->quantizer = q;
    q->nc = nc;
    q->dither = dropin_int_of(cinfo->dither_mode) != JDITHER_NONE;
    q->width = cinfo->output_width;
    // Sized for four components whatever nc is, plus one pixel of margin on either side;
    // dropin_quantize_row strides through it by nc.
    const std::size_t errCount = (static_cast<std::size_t>(q->width) + 2) * 4;
    q->errors = static_cast<int*>(std::calloc(errCount, sizeof(int)));
    q->nextErrors = static_cast<int*>(std::calloc(errCount, sizeof(int)));
    if (!q->errors || !q->nextErrors) {
        dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 31);
        return false;
    }
    if (external) {
        // The client's own colormap.
        const int n = cinfo->actual_number_of_colors;
        q->colors = n < 1 ? 1 : (n > 256 ? 256 : n);
        for (int i = 0; i < q->colors; ++i)
            for (int c = 0; c < nc; ++c) q->map[i][c] = cinfo->colormap[c][i];
        return allocate_cache(cinfo, q);
    }
    // The histogram exists for one or three components only, and buffered-image mode does not use
    // it; the other cases fall back to the one-pass cube.
    q->twoPass = cinfo->two_pass_quantize && !cinfo->buffered_image && (nc == 1 || nc == 3);
    if (q->twoPass) {
        const std::size_t cells = nc == 1 ? 256 : kHistCells;
        q->hist = static_cast<std::uint32_t*>(std::calloc(cells, sizeof(std::uint32_t)));
        if (!q->hist) {
            dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 32);
            return false;
        }
        if (cinfo->progress) cinfo->progress->total_passes = 2;
        return true;
    }
    build_cube(q, desired);
    return publish_colormap(cinfo, q);
}

int dropin_quantize_components(j_decompress_ptr cinfo) {
    Quantizer* q = quantizer_of(cinfo);
    return q ? q->nc : 0;
}

bool dropin_quantize_needs_prescan(j_decompress_ptr cinfo) {
    Quantizer* q = quantizer_of(cinfo);
    return q && q->twoPass && !q->prescanned;
}

void dropin_quantize_count_row(j_decompress_ptr cinfo, const JSAMPLE* in) {
    Quantizer* q = quantizer_of(cinfo);
    const JDIMENSION w = cinfo->master->fullWidth;
    if (q->nc == 1) {
        for (JDIMENSION x = 0; x < w; ++x) q->hist[in[x]]++;
        return;
    }
    for (JDIMENSION x = 0; x < w; ++x, in += 3) {
        std::uint32_t& cell = q->hist[cell_of(in[0], in[1], in[2])];
        // Saturates, since a count wrapping to 0 would make a crowded cell look empty to the
        // median cut.
        if (cell != 0xFFFFFFFFu) ++cell;
    }
}

// Call after the last counted row and before the first dropin_quantize_row: until then a two-pass
// quantizer has no colours. It also publishes the map to the client.
bool dropin_quantize_finish_prescan(j_decompress_ptr cinfo) {
    Quantizer* q = quantizer_of(cinfo);
    build_median_cut(q, cinfo->desired_number_of_colors);
    q->prescanned = true;
    if (!allocate_cache(cinfo, q)) return false;
    if (cinfo->progress) cinfo->progress->completed_passes = 1;
    return publish_colormap(cinfo, q);
}

void dropin_quantize_row(j_decompress_ptr cinfo, const JSAMPLE* in, JSAMPROW out) {
    Quantizer* q = quantizer_of(cinfo);
    const int nc = q->nc;
    const JDIMENSION w = cinfo->output_width;
    if (!q->dither) {
        int px[4];
        for (JDIMENSION x = 0; x < w; ++x, in += nc) {
            for (int c = 0; c < nc; ++c) px[c] = in[c];
            out[x] = static_cast<JSAMPLE>(lookup(q, px));
        }
        return;
    }
    // Floyd-Steinberg: 7/16 right, 3/16 below left, 5/16 below, 1/16 below
    // right; errors in 1/16 units, one column of margin on either side.
    int* cur = q->errors + nc;
    int* next = q->nextErrors + nc;
    // The row below collects its errors from zero; this buffer still holds the ones used two rows
    // earlier.
    std::memset(q->nextErrors, 0, (static_cast<std::size_t>(w) + 2) * nc * sizeof(int));
    int px[4];
    for (JDIMENSION x = 0; x < w; ++x, in += nc) {
        for (int c = 0; c < nc; ++c) {
            int v = in[c] + (cur[x * nc + c] + 8) / 16;
            px[c] = v < 0 ? 0 : (v > 255 ? 255 : v);
        }
        const int idx = lookup(q, px);
        out[x] = static_cast<JSAMPLE>(idx);
        for (int c = 0; c < nc; ++c) {
            // Measured from the clamped value, so an overshoot beyond 0..255 is dropped instead of
            // building up along the row.
            const int e = px[c] - q->map[idx][c];
            if (x + 1 < w) cur[(x + 1) * nc + c] += 7 * e;
            // The cast matters at x = 0: JDIMENSION is unsigned, and the index has to reach -nc +
            // c, inside the left margin.
            next[(static_cast<long>(x) - 1) * nc + c] += 3 * e;
            next[x * nc + c] += 5 * e;
            next[(x + 1) * nc + c] += e;
        }
    }
    // What was gathered for the row below becomes the current row of the next call.
    int* t = q->errors;
    q->errors = q->nextErrors;
    q->nextErrors = t;
}

void dropin_quantize_release(j_decompress_ptr cinfo) {
    Quantizer* q = quantizer_of(cinfo);
    if (!q) return;
    std::free(q->hist);
    std::free(q->cache);
    std::free(q->errors);
    std::free(q->nextErrors);
    delete q;
    cinfo->master->quantizer = nullptr;
}

// Swaps in another client map between output passes. It needs a running quantizer in
// buffered-image state, and clearing cube makes lookup search the new entries instead of adding
// cube indices.
extern "C" void jpeg_new_colormap(j_decompress_ptr cinfo) {
    Quantizer* q = quantizer_of(cinfo);
    if (cinfo->global_state != DROPIN_DSTATE_BUFIMAGE || !q || !cinfo->colormap) {
        dropin_raise(common(cinfo), JERR_MODE_CHANGE);
        return;
    }
    const int n = cinfo->actual_number_of_colors;
    q->colors = n < 1 ? 1 : (n > 256 ? 256 : n);
    for (int i = 0; i < q->colors; ++i)
        for (int c = 0; c < q->nc; ++c) q->map[i][c] = cinfo->colormap[c][i];
    q->cube = false;
    allocate_cache(cinfo, q);
}
