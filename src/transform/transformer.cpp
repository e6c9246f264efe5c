// Lossless transforms on quantized coefficients: the eight orientations, crop and gray.
//
// An orientation is a transposition (optional) followed by mirrors on the
// axes of the result. On pixels, output (x, y) of a transposed image is
// input (y, x); a horizontal mirror over a width of w pixels maps x to
// w - 1 - x. On the blocks of the DCT the same holds block for block, and
// inside a block: the basis function of horizontal frequency u is
// cos((2x + 1) u pi / 16), and at 7 - x that is (-1)^u times its value at x,
// so a mirror negates the odd frequencies of its axis; a transposition swaps
// the frequency axes, so the block (and the quantization table) is
// transposed. A mirror over blocks needs the mirrored extent to be whole
// MCUs, which is why partial edge MCUs are dropped there.
#include <cstring>
#include <exception>

#include "common/internal.h"
#include "common/zero_blocks.h"

namespace {

struct Axes {
    bool T, Fx, Fy;  // transpose first, then mirror x and y of the result
};

const Axes kAxes[8] = {
    {false, false, false},  // None
    {false, true, false},   // FlipHorizontal
    {false, false, true},   // FlipVertical
    {true, true, false},    // Rotate90: (x, y) -> (h - 1 - y, x)
    {false, true, true},    // Rotate180
    {true, false, true},    // Rotate270: (x, y) -> (y, w - 1 - x)
    {true, false, false},   // Transpose
    {true, true, true},     // Transverse
};

// Read as an integer: a host may have stored any value in the field.
int orientation_index(const VrJTransformer::Orientation& o) {
    const int i = vrj_enum_value(o);
    if (i < 0 || i > 7) VRJ_RAISE(VrJExcept_BadParams);
    return i;
}

// The 2 x 2 matrix of an orientation acting on centred coordinates.
void matrix_of(const Axes& a, int m[2][2]) {
    const int sx = a.Fx ? -1 : 1, sy = a.Fy ? -1 : 1;
    if (a.T) {
        m[0][0] = 0, m[0][1] = sx, m[1][0] = sy, m[1][1] = 0;
    } else {
        m[0][0] = sx, m[0][1] = 0, m[1][0] = 0, m[1][1] = sy;
    }
}

}  // namespace

VrJTransformer::Orientation VrJTransformer::Compose(Orientation first, Orientation second) {
    int a[2][2], b[2][2], m[2][2];
    matrix_of(kAxes[orientation_index(first)], a);
    matrix_of(kAxes[orientation_index(second)], b);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) m[i][j] = b[i][0] * a[0][j] + b[i][1] * a[1][j];
    Axes r;
    r.T = m[0][0] == 0;
    r.Fx = (r.T ? m[0][1] : m[0][0]) < 0;
    r.Fy = (r.T ? m[1][0] : m[1][1]) < 0;
    for (int i = 0; i < 8; ++i)
        if (kAxes[i].T == r.T && kAxes[i].Fx == r.Fx && kAxes[i].Fy == r.Fy)
            return static_cast<Orientation>(i);
    VRJ_RAISE(VrJExcept_Internal);
}

struct VrJTransformPlan {
    struct Comp {
        int Src;        // source component
        int SrcPerRow;  // source band: blocks per row and block rows
        int SrcRows;
        int H, V;                // output sampling factors
        int Width, Height;       // output blocks of the component
        int PerRow;              // output band: blocks per row
        int OffX, OffY;          // crop offset in blocks of the transformed image
        int GridW, GridH;        // blocks of the trimmed transformed image, the mirror extents
        int Sx0, Sy0, Sx1, Sy1;  // source blocks read
        short* Store;            // whole-image mode: the source rectangle, row by row
        short* Own;              // the output band's blocks in Out
    };

    VrJDecompressor* Source = nullptr;
    Axes A{};
    bool Whole = false, Loaded = false, Identity = false;
    int CompCount = 0;
    Comp C[8] = {};
    VrJCompInfo Info[8] = {};
    VrJQuantTbl* Tables[4] = {nullptr, nullptr, nullptr, nullptr};
    unsigned short Quant[8][64] = {};
    std::uint32_t Width = 0, Height = 0;
    VrJColorSpace Space = VrJCS_Unknown;
    int Drops = 0;
    std::uint32_t Bands = 0, Next = 0;
    std::uint32_t LastSrcBand = 0;
    long SrcBand = -1;  // the source band held, -1 before the first
    const VrJCoefBand* SrcCur = nullptr;
    int Perm[64] = {};  // output entry k from source entry Perm[k], negated where Neg[k]
    bool Neg[64] = {};
    bool PassThrough = false;  // output bands are the source's, unchanged
    VrJDCTBlockBuffer Out, Store;
    VrJCoefBand Band = {};
    std::exception_ptr Failure;  // a source failure, raised again by later calls

    ~VrJTransformPlan() {
        for (int i = 0; i < 4; ++i) delete Tables[i];
    }

    void plan(const VrJTransformer::Params& p);
    void plan_tables();
    void plan_buffers();
    const VrJCoefBand& take(std::uint32_t band);
    void load();
    void fill_band();

    // The source block of output block (bx, by) of component c.
    const short* source_block(const Comp& c, int bx, int by) const {
        const int x = bx + c.OffX, y = by + c.OffY;
        const int u = A.Fx ? c.GridW - 1 - x : x;
        const int v = A.Fy ? c.GridH - 1 - y : y;
        const int sx = A.T ? v : u, sy = A.T ? u : v;
        if (Whole)
            return c.Store +
                   (static_cast<std::size_t>(sy - c.Sy0) * (c.Sx1 - c.Sx0) + (sx - c.Sx0)) * 64;
        const long row = sy - SrcBand * c.SrcRows;
        return SrcCur->Comp[c.Src].Blocks +
               (static_cast<std::size_t>(row) * c.SrcPerRow + static_cast<std::size_t>(sx)) * 64;
    }
};

namespace {

// The source's components in effect: a single component is one block per MCU.
struct SourceFrame {
    int Count, MaxH, MaxV;
    std::uint32_t Width, Height, McusPerRow;
    VrJCompInfoEx Comps[8];
};

void read_source(const VrJDInfoHeader& h, SourceFrame* f) {
    f->Count = h.ComponentNumber();
    f->Width = static_cast<std::uint32_t>(h.Width());
    f->Height = static_cast<std::uint32_t>(h.Height());
    f->MaxH = f->MaxV = 1;
    for (int i = 0; i < f->Count; ++i) {
        f->Comps[i] = h.CompInfo(i);
        if (f->Count == 1) f->Comps[i].H = f->Comps[i].V = 1;
        if (f->Comps[i].H > f->MaxH) f->MaxH = f->Comps[i].H;
        if (f->Comps[i].V > f->MaxV) f->MaxV = f->Comps[i].V;
    }
    int first = 0;
    for (int i = 0; i < f->Count; ++i)
        first = vrj_place_component(f->Comps[i], first, f->Width, f->Height, f->MaxH, f->MaxV);
    const std::uint32_t mw = 8u * static_cast<std::uint32_t>(f->MaxH);
    f->McusPerRow = (f->Width + mw - 1) / mw;
}

// Where a crop region starts and how far it reaches on one axis: start moved
// back to the grid, the region grown by as much, then cut at the trimmed end.
void crop_axis(unsigned long start, unsigned long size, std::uint32_t full, std::uint32_t trimmed,
               std::uint32_t grid, std::uint32_t* first, std::uint32_t* extent) {
    if (size == 0 || start > full || size > full - start) VRJ_RAISE(VrJExcept_BadParams);
    const std::uint32_t s = static_cast<std::uint32_t>(start) / grid * grid;
    if (s >= trimmed) VRJ_RAISE(VrJExcept_BadParams);
    const std::uint32_t end = static_cast<std::uint32_t>(start + size);
    *first = s;
    *extent = (end < trimmed ? end : trimmed) - s;
}

}  // namespace

void VrJTransformPlan::plan(const VrJTransformer::Params& p) {
    A = kAxes[orientation_index(p.Transform)];
    const VrJDInfoHeader& h = Source->GetInfoHeader();
    SourceFrame src;
    read_source(h, &src);
    Space = h.ColorSpace();
    CompCount = src.Count;
    if (p.Grayscale && src.Count > 1) {
        // Only a luma at full resolution is an image of the same size.
        if (Space != VrJCS_YCbCr || src.Comps[0].H != src.MaxH || src.Comps[0].V != src.MaxV)
            VRJ_RAISE(VrJExcept_BadParams);
        CompCount = 1;
        Space = VrJCS_Gray;
    }

    // Output sampling: transposed with the image; a single component is 1 x 1.
    int maxH = 1, maxV = 1;
    for (int i = 0; i < CompCount; ++i) {
        const VrJCompInfoEx& s = src.Comps[i];
        Info[i].Id = s.Id;
        Info[i].Tq = s.Tq;
        Info[i].H = CompCount == 1 ? 1 : (A.T ? s.V : s.H);
        Info[i].V = CompCount == 1 ? 1 : (A.T ? s.H : s.V);
        if (Info[i].H > maxH) maxH = Info[i].H;
        if (Info[i].V > maxV) maxV = Info[i].V;
    }
    const std::uint32_t mw = 8u * static_cast<std::uint32_t>(maxH);
    const std::uint32_t mh = 8u * static_cast<std::uint32_t>(maxV);

    // The transformed image, trimmed to whole MCUs on its mirrored axes.
    const std::uint32_t fullW = A.T ? src.Height : src.Width;
    const std::uint32_t fullH = A.T ? src.Width : src.Height;
    const std::uint32_t trimW = A.Fx ? fullW / mw * mw : fullW;
    const std::uint32_t trimH = A.Fy ? fullH / mh * mh : fullH;
    Drops = trimW != fullW || trimH != fullH;
    if (Drops && p.Perfect) VRJ_RAISE(VrJExcept_BadParams);
    if (trimW == 0 || trimH == 0) VRJ_RAISE(VrJExcept_BadParams);

    std::uint32_t x0 = 0, y0 = 0;
    Width = trimW;
    Height = trimH;
    if (p.Crop) {
        crop_axis(p.CropX, p.CropWidth, fullW, trimW, mw, &x0, &Width);
        crop_axis(p.CropY, p.CropHeight, fullH, trimH, mh, &y0, &Height);
    }

    VrJCompInfoEx out[8];
    int first = 0;
    for (int i = 0; i < CompCount; ++i) {
        out[i] = Info[i];
        first = vrj_place_component(out[i], first, Width, Height, maxH, maxV);
    }
    const std::uint32_t mcusPerRow = (Width + mw - 1) / mw;
    Bands = (Height + mh - 1) / mh;
    Whole = A.T || A.Fy;
    Identity = !A.T && !A.Fx && !A.Fy;
    PassThrough = Identity;
    LastSrcBand = 0;
    for (int i = 0; i < CompCount; ++i) {
        Comp& c = C[i];
        const VrJCompInfoEx& s = src.Comps[i];
        c.Src = i;
        c.SrcPerRow = static_cast<int>(src.McusPerRow) * s.H;
        c.SrcRows = s.V;
        c.H = Info[i].H;
        c.V = Info[i].V;
        c.Width = out[i].WidthInBlocks;
        c.Height = out[i].HeightInBlocks;
        c.PerRow = static_cast<int>(mcusPerRow) * c.H;
        c.OffX = static_cast<int>(x0 / mw) * c.H;
        c.OffY = static_cast<int>(y0 / mh) * c.V;
        c.GridW = static_cast<int>(trimW / mw) * c.H;
        c.GridH = static_cast<int>(trimH / mh) * c.V;
        // The source rectangle: the corners of the output map to its corners.
        const int u0 = A.Fx ? c.GridW - c.OffX - c.Width : c.OffX;
        const int v0 = A.Fy ? c.GridH - c.OffY - c.Height : c.OffY;
        c.Sx0 = A.T ? v0 : u0;
        c.Sy0 = A.T ? u0 : v0;
        c.Sx1 = c.Sx0 + (A.T ? c.Height : c.Width);
        c.Sy1 = c.Sy0 + (A.T ? c.Width : c.Height);
        if (c.Sx0 < 0 || c.Sy0 < 0 || c.Sx1 > s.WidthInBlocks || c.Sy1 > s.HeightInBlocks)
            VRJ_RAISE(VrJExcept_Internal);
        const std::uint32_t last = static_cast<std::uint32_t>((c.Sy1 - 1) / c.SrcRows);
        if (last > LastSrcBand) LastSrcBand = last;
        PassThrough = PassThrough && c.OffX == 0 && c.OffY == 0 && c.PerRow == c.SrcPerRow &&
                      c.V == c.SrcRows;
    }

    // Output entry 8 v + u (vertical v, horizontal u) of a block.
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            const int k = 8 * v + u;
            Perm[k] = A.T ? 8 * u + v : k;
            Neg[k] = (A.Fx && (u & 1)) != (A.Fy && (v & 1));
        }
}

// Output tables: the source's, transposed with the blocks. Components that
// shared a slot share it still; a stream that redefined a slot between two
// components' scans gets the second table in a free slot.
void VrJTransformPlan::plan_tables() {
    for (int i = 0; i < CompCount; ++i) {
        const unsigned short* q = Source->QuantValues(C[i].Src);
        for (int k = 0; k < 64; ++k) Quant[i][k] = q[Perm[k]];
        for (int k = 0; k < 64; ++k)
            if (Quant[i][k] == 0) VRJ_RAISE(VrJExcept_BadJPEGStream);
        int slot = Info[i].Tq;
        if (Tables[slot]) {
            const bool same = std::memcmp(&(*Tables[slot])[0], Quant[i], sizeof Quant[i]) == 0;
            if (!same) {
                slot = -1;
                for (int s = 0; s < 4 && slot < 0; ++s)
                    if (!Tables[s] || std::memcmp(&(*Tables[s])[0], Quant[i], sizeof Quant[i]) == 0)
                        slot = s;
                if (slot < 0) VRJ_RAISE(VrJExcept_NI);
            }
        }
        if (!Tables[slot]) Tables[slot] = new VrJQuantTbl(Quant[i], 0);
        Info[i].Tq = slot;
    }
}

void VrJTransformPlan::plan_buffers() {
    std::uint64_t outBlocks = 0, storeBlocks = 0;
    for (int i = 0; i < CompCount; ++i) {
        const Comp& c = C[i];
        outBlocks += std::uint64_t(c.PerRow) * std::uint64_t(c.V);
        storeBlocks += std::uint64_t(c.Sx1 - c.Sx0) * std::uint64_t(c.Sy1 - c.Sy0);
    }
    // The bound of the compressor's optimization pass: what the address
    // space holds (the buffer checks the byte size). The source's own bands
    // need none.
    if (outBlocks > static_cast<unsigned long>(-1)) vr_standard_new_handler(0);
    if (!PassThrough) {
        Out.allocate(static_cast<unsigned long>(outBlocks));
        std::memset(Out.Ptr(), 0, static_cast<std::size_t>(outBlocks) * 64 * sizeof(short));
    }
    if (Whole) {
        if (storeBlocks > static_cast<unsigned long>(-1)) vr_standard_new_handler(0);
        Store.allocate(static_cast<unsigned long>(storeBlocks));
    }
    short* o = Out.Ptr();
    short* st = Store.Ptr();
    Band.ComponentNumber = CompCount;
    for (int i = 0; i < CompCount; ++i) {
        Comp& c = C[i];
        VrJCoefBand::Component& b = Band.Comp[i];
        b.Blocks = c.Own = o;
        b.BlocksPerRow = c.PerRow;
        b.Rows = c.V;
        b.WidthInBlocks = c.Width;
        b.Quant = Quant[i];
        if (o) o += static_cast<std::size_t>(c.PerRow) * c.V * 64;
        if (Whole) {
            c.Store = st;
            st += static_cast<std::size_t>(c.Sx1 - c.Sx0) * (c.Sy1 - c.Sy0) * 64;
        }
    }
}

const VrJCoefBand& VrJTransformPlan::take(std::uint32_t band) {
    if (static_cast<long>(band) < SrcBand) VRJ_RAISE(VrJExcept_Internal);
    while (SrcBand < static_cast<long>(band)) {
        SrcCur = &Source->GetNextCoefficientBand();
        ++SrcBand;
    }
    return *SrcCur;
}

// Whole-image mode: every source band up to the last one needed, the
// rectangle of each component kept.
void VrJTransformPlan::load() {
    // A large store is filled block by block: where the source has only
    // zeros its pages stay untouched (a small file declaring a huge frame).
    std::size_t values = 0;
    for (int i = 0; i < CompCount; ++i)
        values += static_cast<std::size_t>(C[i].Sx1 - C[i].Sx0) * (C[i].Sy1 - C[i].Sy0) * 64;
    const bool sparse = values >= kVrjSparseBandValues;
    for (std::uint32_t b = 0; b <= LastSrcBand; ++b) {
        const VrJCoefBand& band = take(b);
        for (int i = 0; i < CompCount; ++i) {
            const Comp& c = C[i];
            const int rowWidth = c.Sx1 - c.Sx0;
            for (int r = 0; r < c.SrcRows; ++r) {
                const int sy = static_cast<int>(b) * c.SrcRows + r;
                if (sy < c.Sy0 || sy >= c.Sy1) continue;
                const short* from = band.Comp[c.Src].Blocks +
                                    (static_cast<std::size_t>(r) * c.SrcPerRow + c.Sx0) * 64;
                short* to = c.Store + static_cast<std::size_t>(sy - c.Sy0) * rowWidth * 64;
                vrj_copy_blocks(to, from, static_cast<std::size_t>(rowWidth), sparse);
            }
        }
    }
    Loaded = true;
}

void VrJTransformPlan::fill_band() {
    const std::uint32_t k = Next;
    if (PassThrough) {
        const VrJCoefBand& src = take(k);
        for (int i = 0; i < CompCount; ++i) {
            Band.Comp[i].Blocks = src.Comp[C[i].Src].Blocks;
            Band.Comp[i].ValidRows = src.Comp[C[i].Src].ValidRows;
        }
        return;
    }
    for (int i = 0; i < CompCount; ++i) {
        const Comp& c = C[i];
        VrJCoefBand::Component& b = Band.Comp[i];
        const long left = c.Height - static_cast<long>(k) * c.V;
        b.ValidRows = static_cast<int>(left < c.V ? left : c.V);
        b.Blocks = c.Own;
        if (!Whole && b.ValidRows > 0) {
            // Rows of one source band that lies in the read-only zeros give
            // a band of zeros: it points there too, and nothing is copied.
            const int y = static_cast<int>(k) * c.V + c.OffY;
            const std::uint32_t sb = static_cast<std::uint32_t>(y / c.SrcRows);
            const std::size_t values = static_cast<std::size_t>(c.PerRow) * c.V * 64;
            if (sb == static_cast<std::uint32_t>((y + b.ValidRows - 1) / c.SrcRows)) {
                const VrJCoefBand& src = take(sb);
                const std::size_t srcValues = static_cast<std::size_t>(c.SrcPerRow) *
                                              static_cast<std::size_t>(c.SrcRows) * 64;
                const short* zeros = vrj_zero_blocks(values);
                if (zeros && vrj_in_zero_blocks(src.Comp[c.Src].Blocks, srcValues)) {
                    b.Blocks = const_cast<short*>(zeros);
                    continue;
                }
            }
        }
        for (int r = 0; r < c.V; ++r) {
            short* dst = b.Blocks + static_cast<std::size_t>(r) * c.PerRow * 64;
            const int by = static_cast<int>(k) * c.V + r;
            if (r >= b.ValidRows) {
                std::memset(dst, 0, static_cast<std::size_t>(c.PerRow) * 64 * sizeof(short));
                continue;
            }
            // Without a vertical turn each output row is one source row.
            if (!Whole) take(static_cast<std::uint32_t>((by + c.OffY) / c.SrcRows));
            for (int bx = 0; bx < c.Width; ++bx, dst += 64) {
                const short* src = source_block(c, bx, by);
                if (Identity) {
                    std::memcpy(dst, src, 64 * sizeof(short));
                    continue;
                }
                for (int e = 0; e < 64; ++e) {
                    const short s = src[Perm[e]];
                    dst[e] = Neg[e] ? static_cast<short>(-s) : s;
                }
            }
        }
    }
}

VrJTransformer::VrJTransformer(VrJDecompressor* source, const Params& params) : m_plan(nullptr) {
    if (!source) VRJ_RAISE(VrJExcept_BadParams);
    VrJTransformPlan* plan = new VrJTransformPlan;
    try {
        plan->Source = source;
        plan->plan(params);
        plan->plan_tables();
        plan->plan_buffers();
    } catch (...) {
        delete plan;
        throw;
    }
    m_plan = plan;
}

VrJTransformer::~VrJTransformer() { delete m_plan; }

unsigned long VrJTransformer::Width() const { return m_plan->Width; }
unsigned long VrJTransformer::Height() const { return m_plan->Height; }
int VrJTransformer::ComponentNumber() const { return m_plan->CompCount; }

const VrJCompInfo& VrJTransformer::CompInfo(int i) const {
    if (i < 0 || i >= m_plan->CompCount) VRJ_RAISE(VrJExcept_BadParams);
    return m_plan->Info[i];
}

const VrJQuantTbl* const* VrJTransformer::QuantTables() const { return m_plan->Tables; }
VrJColorSpace VrJTransformer::ColorSpace() const { return m_plan->Space; }
int VrJTransformer::DropsEdges() const { return m_plan->Drops; }
int VrJTransformer::HoldsWholeImage() const { return m_plan->Whole ? 1 : 0; }
unsigned long VrJTransformer::BandCount() const { return m_plan->Bands; }

const VrJCoefBand& VrJTransformer::GetNextCoefficientBand() {
    VrJTransformPlan& p = *m_plan;
    if (p.Failure) std::rethrow_exception(p.Failure);
    if (p.Next >= p.Bands) VRJ_RAISE(VrJExcept_BadParams);
    try {
        if (p.Whole && !p.Loaded) p.load();
        p.fill_band();
    } catch (...) {
        p.Failure = std::current_exception();
        throw;
    }
    p.Band.Index = p.Next++;
    return p.Band;
}

void VrJTransformer::Restart(VrJDecompressor* source) { Rewind(source); }

void VrJTransformer::Rewind(VrJDecompressor* source) {
    VrJTransformPlan& p = *m_plan;
    if (p.Failure) std::rethrow_exception(p.Failure);
    if (!p.Whole) {
        if (!source) VRJ_RAISE(VrJExcept_BadParams);
        const VrJDInfoHeader &a = p.Source->GetInfoHeader(), &b = source->GetInfoHeader();
        bool same = a.Width() == b.Width() && a.Height() == b.Height() &&
                    a.ComponentNumber() == b.ComponentNumber();
        for (int i = 0; same && i < a.ComponentNumber(); ++i) {
            const VrJCompInfo &x = a.CompInfo(i), &y = b.CompInfo(i);
            same = x.Id == y.Id && x.H == y.H && x.V == y.V && x.Tq == y.Tq;
        }
        if (!same) VRJ_RAISE(VrJExcept_BadParams);
        p.Source = source;
        p.SrcBand = -1;
        p.SrcCur = nullptr;
    }
    p.Next = 0;
}
