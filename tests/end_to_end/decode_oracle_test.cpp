// End-to-end decoder checks against libjpeg (exact
// coefficients, exact rows from a model of our arithmetic, closeness to libjpeg).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/internal.h"
#include "dsp/kernels.h"
#include "oracle/oracle.h"
#include "support/probes.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

using oracle::Space;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Quant = std::array<unsigned, 64>;

// Switches the process-wide kernel set for one scope.
struct KernelScope {
    // The choice is process-wide, so it reaches decoders built inside this scope without being
    // passed to them. Make the scope before the Decoder whose kernel it should set.
    explicit KernelScope(VrJKernelKind k) { vrj_select_kernels(k); }
    // Goes back to VrJK_Auto and not to the kind chosen before, so after an inner scope ends, an
    // outer scope's choice is gone as well.
    ~KernelScope() { vrj_select_kernels(VrJK_Auto); }
};

// RowsMatchModel runs all three kinds; the other decoding loops list only the scalar and the mmx16
// kind.
const VrJKernelKind kAllKinds[] = {VrJK_Scalar, VrJK_Mmx16, VrJK_Mmx16Portable};

const char* kind_name(VrJKernelKind k) {
    switch (k) {
        case VrJK_Scalar:
            return "scalar";
        case VrJK_Mmx16:
            return "mmx16";
        case VrJK_Mmx16Portable:
            return "mmx16-portable";
        default:
            return "auto";
    }
}

// ---------------------------------------------------------------------------
// Running our decoder
// ---------------------------------------------------------------------------

struct Fixture {
    Bytes jpeg;
    Bytes tables;                // non-empty: jpeg is an abbreviated stream relying on these tables
    Space out = Space::Unknown;  // requested conversion (RGB from YCbCr, CMYK from YCCK)
    // Tables our decoder must use per component where they differ from libjpeg's
    // (libjpeg keeps the table of a component's first scan, we the last first scan's).
    std::vector<std::pair<int, Quant>> quant_override;
    bool libjpeg_decodes = true;  // false for sampling libjpeg cannot upsample
};

// Any space other than RGB and CMYK leaves the parameters as constructed, so no conversion is
// requested. model_rows follows the same rule: it converts for just these two values of
// Fixture::out.
VrJDecompressor::InpParams params_for(Space out) {
    VrJDecompressor::InpParams p;
    if (out == Space::RGB) {
        p.ConvertColorSpace = 1;
        p.OutColorSpace = VrJCS_RGB;
    } else if (out == Space::CMYK) {
        p.ConvertColorSpace = 1;
        p.OutColorSpace = VrJCS_CMYK;
    }
    return p;
}

// Holds the streams and header a decompressor refers to.
struct Decoder {
    // Members are destroyed in reverse order of declaration: the decompressor goes first, then the
    // header, then the streams they were built on. Keep d last.
    std::unique_ptr<VrJMemIStream> tables_stream, stream;
    std::unique_ptr<VrJDInfoHeader> header;
    std::unique_ptr<VrJDecompressor> d;

    // The streams are built from raw pointers into f's vectors, so f has to outlive the Decoder.
    // Both callers hold f by reference for the whole call.
    explicit Decoder(const Fixture& f) {
        stream.reset(new VrJMemIStream(f.jpeg.data(), f.jpeg.size()));
        if (f.tables.empty()) {
            d.reset(new VrJDecompressor(stream.get(), params_for(f.out), 1));
        } else {
            // Order matters here: the header is built from the tables stream first, and only then
            // does the decompressor get that header together with the image stream, which lacks
            // the tables.
            tables_stream.reset(new VrJMemIStream(f.tables.data(), f.tables.size()));
            header.reset(new VrJDInfoHeader(tables_stream.get(), 1));
            d.reset(new VrJDecompressor(stream.get(), params_for(f.out), header.get(), 1));
        }
    }
};

// Decodes with whatever kernel is selected at the time of the call, so callers that want a given
// kind open a KernelScope first. The image size and component count come from the decoder itself,
// not from the fixture.
oracle::Image decode_rows(const Fixture& f) {
    Decoder dec(f);
    const VrJDInfoHeader& h = dec.d->GetInfoHeader();
    oracle::Image img;
    img.width = static_cast<int>(h.Width());
    img.height = static_cast<int>(h.Height());
    img.comps = dec.d->OutputComponents();
    // The cast comes first so that the whole product is computed in size_t and not in int.
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * img.comps);
    // Rows come strictly top to bottom, one for each call, and each is copied out before the next
    // is asked for. The loop makes exactly Height() calls.
    for (int y = 0; y < img.height; ++y)
        std::memcpy(img.row(y), dec.d->GetNextImageRow(),
                    static_cast<std::size_t>(img.width) * img.comps);
    return img;
}

// vrj_zigzag maps a zigzag index to a natural position (row * 8 + column); this searches for the
// way back. Natural position 8, the first coefficient of the second row, is third in zigzag order,
// so the result is 2. Callers use the result as an index unchecked, so pass only 0 to 63.
int inverse_zigzag(int natural) {
    for (int k = 0; k < 64; ++k)
        if (vrj_zigzag[k] == natural) return k;
    return -1;
}

// Runs our entropy decoders band by band and compares every block inside a
// component with libjpeg's coefficients. Returns the number of blocks compared.
long compare_coefficients(const Fixture& f, const oracle::Coefficients& want) {
    // The decoder's coefficient order depends on the kernel selected when it is built, so the
    // caller's KernelScope must already be open.
    Decoder dec(f);
    VrJDecompressor& d = *dec.d;
    using P = VrJDecompressorProbe;
    EXPECT_EQ(P::comp_count(d), static_cast<int>(want.comps.size()));
    // EXPECT_EQ records a failure but does not leave the function. This return keeps the loops
    // below from indexing past want.comps.
    if (P::comp_count(d) != static_cast<int>(want.comps.size())) return 0;
    int pos[64];
    // pos[p] is where our buffer keeps the coefficient with natural position p. The decoder's
    // order table is indexed by zigzag position, hence the detour through inverse_zigzag.
    for (int p = 0; p < 64; ++p) pos[p] = P::order(d)[inverse_zigzag(p)];
    long compared = 0;
    for (int band = 0; band < P::mcu_rows(d); ++band) {
        // Each call decodes the next MCU row into the band buffer, so everything about this band
        // has to be compared before the next turn of the loop.
        P::decode_band(d);
        const short* buf = P::band(d);
        for (int c = 0; c < P::comp_count(d); ++c) {
            const VrJCompInfoEx& ci = P::comp(d, c);
            const oracle::Component& wc = want.comps[c];
            EXPECT_EQ(ci.WidthInBlocks, wc.width_in_blocks);
            EXPECT_EQ(ci.HeightInBlocks, wc.height_in_blocks);
            for (int m = 0; m < static_cast<int>(P::mcus_per_row(d)); ++m) {
                for (int r = 0; r < ci.V; ++r) {
                    for (int col = 0; col < ci.H; ++col) {
                        // Position of the block in the component's own grid. With H = 2 and V = 2,
                        // MCU 2 of band 1 at col 1, r 0 gives bx = 2 * 2 + 1 = 5 and by = 1 * 2 +
                        // 0 = 2.
                        const int bx = m * ci.H + col, by = band * ci.V + r;
                        // The last MCU column and row can hold padding blocks that lie outside the
                        // component. A 67 pixel wide 4:2:0 image has 5 MCUs and so 10 luma block
                        // columns, but 67 pixels need only 9; column 9 is skipped.
                        if (bx >= wc.width_in_blocks || by >= wc.height_in_blocks) continue;
                        // The band is stored MCU by MCU, and inside an MCU component by component,
                        // with a component's blocks in rows of H. For H = 2 the block at r 1, col
                        // 1 is number FirstBlock + 3, at 64 coefficients a block.
                        const short* ours = buf +
                                            static_cast<std::size_t>(m) * P::coefs_per_mcu(d) +
                                            (ci.FirstBlock + r * ci.H + col) * 64;
                        const std::int16_t* theirs = wc.block(bx, by);
                        for (int p = 0; p < 64; ++p) {
                            if (ours[pos[p]] != theirs[p]) {
                                ADD_FAILURE() << "component " << c << " block (" << bx << ", " << by
                                              << ") coefficient " << p << ": ours " << ours[pos[p]]
                                              << ", libjpeg " << theirs[p];
                                // Stopping at the first mismatch keeps the log short. The bad
                                // block is not counted, so the caller's check of the block total
                                // fails too.
                                return compared;
                            }
                        }
                        // Callers compare this count with the sum of all component block counts,
                        // which also catches blocks that were never visited, for example when the
                        // decoder reports too few MCU rows.
                        ++compared;
                    }
                }
            }
        }
    }
    return compared;
}

// ---------------------------------------------------------------------------
// Model of our sample arithmetic: the selected kernel on libjpeg's
// coefficients, nearest-sample upsampling by area centre, and the colour
// formulas with the library's tables.
// ---------------------------------------------------------------------------

int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// co must hold the coefficients of the stream that f describes. The kernel set is looked up by
// kind and not through the process-wide choice, so the caller has to select the same kind before
// comparing with decode_rows.
oracle::Image model_rows(const oracle::Coefficients& co, const Fixture& f, VrJKernelKind kind) {
    const VrJKernelSet& ks = vrj_kernel_set(kind);
    const int n = static_cast<int>(co.comps.size());
    int pos[64];
    // Same mapping as in compare_coefficients, but taken from the kernel set, since no decoder
    // exists here.
    for (int p = 0; p < 64; ++p) pos[p] = ks.Order[inverse_zigzag(p)];

    // Our factors: a one-component frame is always 1x1.
    std::vector<int> hs(n), vs(n);
    int hm = 1, vm = 1;
    for (int c = 0; c < n; ++c) {
        hs[c] = n == 1 ? 1 : co.comps[c].h;
        vs[c] = n == 1 ? 1 : co.comps[c].v;
        hm = std::max(hm, hs[c]);
        vm = std::max(vm, vs[c]);
    }

    // Sample planes of every component, block by block through the kernel.
    std::vector<std::vector<std::uint8_t>> planes(n);
    std::vector<int> pw(n);
    for (int c = 0; c < n; ++c) {
        const oracle::Component& comp = co.comps[c];
        // Starts from the table libjpeg reports and swaps it only where the fixture names this
        // component; if a component were listed twice, the later entry would win.
        Quant q = comp.quant;
        for (const auto& ov : f.quant_override)
            if (ov.first == c) q = ov.second;
        int table[64];
        for (int k = 0; k < 64; ++k) table[k] = static_cast<int>(q[k]);
        // Prepare runs once for each component, before the first Idct call that uses the table. It
        // works on a fresh int copy, so co's own table stays as it was.
        ks.Prepare(table);
        // Planes cover whole blocks, without the padding blocks of the last MCU. That is enough,
        // because the sample positions computed below for pixels inside the image fall within the
        // component's own blocks.
        pw[c] = comp.width_in_blocks * 8;
        planes[c].assign(static_cast<std::size_t>(pw[c]) * comp.height_in_blocks * 8, 0);
        for (int by = 0; by < comp.height_in_blocks; ++by) {
            for (int bx = 0; bx < comp.width_in_blocks; ++bx) {
                short blk[64];
                for (int p = 0; p < 64; ++p) blk[pos[p]] = comp.block(bx, by)[p];
                // The transform works in place: blk goes in as coefficients in the kernel's order
                // and comes out as samples in plain rows of 8. The cast below keeps only the low 8
                // bits, so it relies on the samples being within 0 to 255 already.
                ks.Idct(blk, 64, table, 1);
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        planes[c][static_cast<std::size_t>(by * 8 + y) * pw[c] + bx * 8 + x] =
                            static_cast<std::uint8_t>(blk[8 * y + x]);
            }
        }
    }

    // The requested output alone picks the formulas; co.space is not looked at. A fixture asking
    // for RGB must therefore hold YCbCr, and one asking for CMYK must hold YCCK.
    const bool ycc = f.out == Space::RGB, ycck = f.out == Space::CMYK;
    oracle::Image img;
    img.width = co.width;
    img.height = co.height;
    // Both conversions keep the number of components, 3 to 3 and 4 to 4, so n serves for input and
    // output.
    img.comps = n;
    img.pixels.resize(static_cast<std::size_t>(co.width) * co.height * n);
    std::vector<int> s(n);
    for (int y = 0; y < co.height; ++y) {
        for (int x = 0; x < co.width; ++x) {
            // Splits the pixel position into the MCU (my, mx) and the offset inside it (yy, xx);
            // an MCU covers 8 * hm by 8 * vm pixels.
            const int my = y / (8 * vm), yy = y % (8 * vm), mx = x / (8 * hm), xx = x % (8 * hm);
            for (int c = 0; c < n; ++c) {
                // Takes the sample that contains the pixel's centre: (yy + 0.5) * vs / vm rounded
                // down, written with integers only. For vs = 1, vm = 2 the offsets 0, 1, 2, 3 give
                // 0, 0, 1, 1, which is plain replication.
                const int sy = my * 8 * vs[c] + vs[c] * (2 * yy + 1) / (2 * vm);
                // With factors that do not divide each other the steps are uneven: for hs = 2, hm
                // = 3 the offsets 0 to 5 give 2/6, 6/6, 10/6, 14/6, 18/6, 22/6, that is samples 0,
                // 1, 1, 2, 3, 3.
                const int sx = mx * 8 * hs[c] + hs[c] * (2 * xx + 1) / (2 * hm);
                s[c] = planes[c][static_cast<std::size_t>(sy) * pw[c] + sx];
            }
            std::uint8_t* px = img.row(y) + static_cast<std::size_t>(x) * n;
            if (ycc || ycck) {
                const int Y = s[0], cb = s[1], cr = s[2];
                const int r = clamp255(Y + vrj_color.RCr[cr]);
                // The two green terms are added before the division by 4, so rounding happens
                // once. Integer division drops the fraction toward zero: a sum of -7 gives -1,
                // where an arithmetic shift by 2 would give -2 and break the exact comparison.
                const int g = clamp255(Y + (vrj_color.GCb[cb] + vrj_color.GCr[cr]) / 4);
                const int b = clamp255(Y + vrj_color.BCb[cb]);
                // YCCK carries the inverted colours, so C, M and Y are 255 minus the clamped R, G
                // and B: r = 200 gives C = 55. Inverting after the clamp keeps the result in
                // range.
                px[0] = static_cast<std::uint8_t>(ycck ? 255 - r : r);
                px[1] = static_cast<std::uint8_t>(ycck ? 255 - g : g);
                px[2] = static_cast<std::uint8_t>(ycck ? 255 - b : b);
                // K is not part of the conversion and passes through unchanged.
                if (ycck) px[3] = static_cast<std::uint8_t>(s[3]);
            } else {
                for (int c = 0; c < n; ++c) px[c] = static_cast<std::uint8_t>(s[c]);
            }
        }
    }
    return img;
}

// Takes the two-stream form under the same condition as Decoder, so both sides read an abbreviated
// stream with the same tables.
oracle::Coefficients libjpeg_coefficients(const Fixture& f) {
    return f.tables.empty() ? oracle::read_coefficients(f.jpeg)
                            : oracle::read_coefficients(f.tables, f.jpeg);
}

// The first (x, y, c) where two images differ, for messages.
std::string first_difference(const oracle::Image& a, const oracle::Image& b) {
    // The bounds come from a alone, so b must be at least as large and have as many components.
    // The scan goes row by row, then pixel by pixel, which finds the topmost difference first.
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < a.comps; ++c)
                if (a.at(x, y, c) != b.at(x, y, c))
                    return "first difference at x " + std::to_string(x) + " y " +
                           std::to_string(y) + " c " + std::to_string(c) + ": " +
                           std::to_string(a.at(x, y, c)) + " vs " + std::to_string(b.at(x, y, c));
    return "no difference";
}

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

using Sampling = std::vector<std::array<int, 2>>;
// One {horizontal, vertical} pair for each component. Here an MCU covers 16x16 pixels and holds 4
// luma and 2 chroma blocks, 6 in all.
const Sampling k420 = {{2, 2}, {1, 1}, {1, 1}};
const Sampling k422 = {{2, 1}, {1, 1}, {1, 1}};
const Sampling k444 = {{1, 1}, {1, 1}, {1, 1}};
const Sampling k440 = {{1, 2}, {1, 1}, {1, 1}};
// An MCU covers 32x8 pixels, again with 6 blocks, now with all 4 luma blocks in one row.
const Sampling k411 = {{4, 1}, {1, 1}, {1, 1}};

// Sets only quality and sampling; the input and coded colour spaces stay at the defaults of
// EncodeOptions, which encoded() treats as three components.
oracle::EncodeOptions color(int quality, const Sampling& s) {
    oracle::EncodeOptions o;
    o.quality = quality;
    o.sampling = s;
    return o;
}

// Both spaces have to be set: encoded() reads o.in to decide that the synthetic picture gets a
// single component.
oracle::EncodeOptions gray(int quality) {
    oracle::EncodeOptions o;
    o.quality = quality;
    o.in = o.jpeg = Space::Gray;
    return o;
}

// The input is CMYK in either case; coded chooses whether the file stores it as CMYK or as YCCK.
oracle::EncodeOptions cmyk(Space coded) {
    oracle::EncodeOptions o;
    o.in = Space::CMYK;
    o.jpeg = coded;
    return o;
}

// Builds a script with one full scan (coefficients 0 to 63, no successive approximation) for each
// component, in the order given. Such a script is sequential, not progressive.
std::vector<oracle::Scan> one_comp_per_scan(std::vector<int> order) {
    std::vector<oracle::Scan> s;
    for (int c : order) s.push_back(oracle::Scan{{c}, 0, 63, 0, 0});
    return s;
}

// Leaving out at Unknown means that no colour conversion is requested and the components come out
// as coded.
Fixture encoded(int w, int h, const oracle::EncodeOptions& o, Space out = Space::Unknown) {
    const int comps = o.in == Space::Gray ? 1 : o.in == Space::CMYK ? 4 : 3;
    Fixture f;
    // The seed follows from the size, so the same size and component count give the same picture
    // each time. LowBitsZero depends on this: it rebuilds the 61x37 picture with the seed 61 * 31
    // + 37 = 1928.
    f.jpeg = oracle::encode(oracle::synth(w, h, comps, static_cast<std::uint32_t>(w * 31 + h)), o);
    f.out = out;
    return f;
}

// Inserts two 0xFF fill bytes before every marker after SOI, RSTn included.
Bytes with_fill_bytes(const Bytes& jpeg) {
    // Offsets into the original stream, in ascending order. Nothing is inserted while they are
    // collected, so they stay valid until the copy below.
    std::vector<std::size_t> at;
    for (const oracle::Segment& s : oracle::segments(jpeg)) {
        if (s.code == 0xD8) continue;
        at.push_back(s.offset);
        // RSTn markers have no segment of their own; they sit inside the scan data. There an 0xFF
        // that belongs to the data is followed by a stuffed 0x00, so 0xFF with 0xD0 to 0xD7 can
        // only be a real marker.
        if (s.code == 0xDA)
            for (std::size_t i = s.offset + 2; i + 1 < s.end; ++i)
                if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) at.push_back(i);
    }
    Bytes out;
    std::size_t prev = 0;
    // Copies the piece up to each marker and then adds the fill bytes, so a marker FF DA becomes
    // FF FF FF DA. JPEG allows any number of 0xFF bytes in front of a marker.
    for (std::size_t a : at) {
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(prev),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(a));
        out.push_back(0xFF);
        out.push_back(0xFF);
        prev = a;
    }
    // The rest, from the last marker to the end of the stream; without it the final marker itself
    // would be lost.
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(prev), jpeg.end());
    return out;
}

// Offset of the n-th SOS marker (0-based).
std::size_t sos_offset(const Bytes& jpeg, int n) {
    // The decrement stands behind the && and so runs only for SOS segments: n counts down scans,
    // not segments.
    for (const oracle::Segment& s : oracle::segments(jpeg))
        if (s.code == 0xDA && n-- == 0) return s.offset;
    // With fewer than n + 1 scans the result is the end of the stream, and an insertion there
    // would append.
    return jpeg.size();
}

// Takes the table in natural order. slot must be 0 to 3, which leaves the precision bits in the
// upper half of that byte at 0, meaning 8-bit entries; entries must therefore fit in 255.
Bytes dqt_segment(int slot, const Quant& natural) {
    // The length 67 counts its own 2 bytes, the slot byte and the 64 entries, but not the marker.
    Bytes seg = {0xFF, 0xDB, 0x00, 67, static_cast<std::uint8_t>(slot)};
    // DQT stores its entries in zigzag order, so entry k is read from natural position
    // vrj_zigzag[k].
    for (int k = 0; k < 64; ++k) seg.push_back(static_cast<std::uint8_t>(natural[vrj_zigzag[k]]));
    return seg;
}

// Coefficients made up directly (smooth DC field plus a few AC terms), for
// sampling factors that libjpeg's encoder refuses to downsample to.
oracle::Coefficients made_up_coefficients(int w, int h, Space space, const Sampling& s) {
    oracle::Coefficients co;
    co.width = w;
    co.height = h;
    co.space = space;
    int hm = 1, vm = 1;
    for (const auto& f : s) {
        hm = std::max(hm, f[0]);
        vm = std::max(vm, f[1]);
    }
    for (std::size_t c = 0; c < s.size(); ++c) {
        oracle::Component comp;
        comp.id = static_cast<int>(c) + 1;
        comp.h = s[c][0];
        comp.v = s[c][1];
        comp.quant_index = c == 0 ? 0 : 1;
        for (int k = 0; k < 64; ++k) comp.quant[k] = static_cast<unsigned>(2 + k / 3 + c);
        // Two roundings up: first to samples, then to blocks. For w = 53 and a factor of 2 out of
        // 3 this is (106 + 2) / 3 = 36 samples and (36 + 7) / 8 = 5 blocks.
        comp.width_in_blocks = ((w * comp.h + hm - 1) / hm + 7) / 8;
        comp.height_in_blocks = ((h * comp.v + vm - 1) / vm + 7) / 8;
        // No padding blocks are stored, so rows of blocks follow each other at exactly the
        // component's width.
        comp.array_width = comp.width_in_blocks;
        comp.array_height = comp.height_in_blocks;
        comp.blocks.assign(static_cast<std::size_t>(comp.array_width) * comp.array_height * 64, 0);
        for (int by = 0; by < comp.height_in_blocks; ++by) {
            for (int bx = 0; bx < comp.width_in_blocks; ++bx) {
                std::int16_t* b = comp.blocks.data() +
                                  (static_cast<std::size_t>(by) * comp.array_width + bx) * 64;
                // DC stays within -80 to 79 and changes with position and component: bx = 1, by =
                // 1, c = 1 gives 110 - 80 = 30.
                b[0] = static_cast<std::int16_t>(
                    (bx * 37 + by * 23 + static_cast<int>(c) * 50) % 160 - 80);
                b[1] = static_cast<std::int16_t>((bx + by) % 7 - 3);
                b[8] = static_cast<std::int16_t>((bx * 3 + by) % 5 - 2);
                // The index runs from 9 to 13 and so never overwrites the terms at 1 and 8 set
                // just above.
                b[9 + (bx % 5)] = static_cast<std::int16_t>(by % 3 - 1);
            }
        }
        co.comps.push_back(std::move(comp));
    }
    return co;
}

struct Case {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    // A function and not a finished Fixture: the encoding runs inside the test that calls it,
    // while building the table at program start encodes nothing.
    std::function<Fixture()> make;
    // Lowest honest PSNR (dB) against libjpeg's default decode, which
    // interpolates subsampled chroma where we replicate.
    double psnr_fancy = 30.0;
};

// The cut falls between two scans, so no scan is damaged and only the refinements are lost.
// LowBitsZero repeats the size, quality and sampling used here and has to change along with them.
Fixture progressive_truncated() {
    oracle::EncodeOptions o = color(85, k420);
    o.progressive = true;
    Fixture f = encoded(61, 37, o, Space::RGB);
    // The simple progression sends every coefficient in its first five scans.
    f.jpeg = oracle::truncate_after_scans(f.jpeg, 5);
    return f;
}

std::vector<oracle::Scan> deep_successive_approximation() {
    // DC from Al 6 down to 0, Y AC from Al 7 in two bands, chroma from Al 4.
    std::vector<oracle::Scan> s = {{{0, 1, 2}, 0, 0, 0, 6}};
    s.push_back({{0}, 1, 5, 0, 7});
    s.push_back({{0}, 6, 63, 0, 7});
    s.push_back({{1}, 1, 63, 0, 4});
    s.push_back({{2}, 1, 63, 0, 4});
    // A refinement scan adds one bit: Al drops by one, and Ah names the Al reached before. DC was
    // first sent with Al 6, so this loop has to begin with Ah 6, Al 5.
    for (int al = 5; al >= 0; --al) s.push_back({{0, 1, 2}, 0, 0, al + 1, al});
    // Y's two bands are refined separately, each from Al 7 down. Together with the first scans and
    // the DC and chroma refinements the script has 5 + 6 + 14 + 8 = 33 scans.
    for (int al = 6; al >= 0; --al) {
        s.push_back({{0}, 1, 5, al + 1, al});
        s.push_back({{0}, 6, 63, al + 1, al});
    }
    for (int al = 3; al >= 0; --al) {
        s.push_back({{2}, 1, 63, al + 1, al});
        s.push_back({{1}, 1, 63, al + 1, al});
    }
    return s;
}

// Gives 64 scans for each component: 64 for gray, 192 for three components. The DC scans come
// first because progressive JPEG wants a component's DC before its AC.
std::vector<oracle::Scan> one_coefficient_per_scan(int comps) {
    std::vector<oracle::Scan> s;
    for (int c = 0; c < comps; ++c) s.push_back({{c}, 0, 0, 0, 0});  // DC non-interleaved
    // Each AC scan names one component, since progressive AC scans may not be interleaved.
    for (int k = 1; k < 64; ++k)
        for (int c = 0; c < comps; ++c) s.push_back({{c}, k, k, 0, 0});
    return s;
}

const Case kCases[] = {
    // Sequential sampling variants.
    {"q75_420", [] { return encoded(67, 45, color(75, k420), Space::RGB); }},
    {"q75_422", [] { return encoded(67, 45, color(75, k422), Space::RGB); }},
    {"q90_444", [] { return encoded(67, 45, color(90, k444), Space::RGB); }},
    {"q75_440", [] { return encoded(67, 45, color(75, k440), Space::RGB); }},
    {"q75_411", [] { return encoded(67, 45, color(75, k411), Space::RGB); }},
    {"q75_420_ycc_unconverted", [] { return encoded(67, 45, color(75, k420)); }},
    {"q75_luma4x4_noninterleaved",
     [] {
         oracle::EncodeOptions o = color(75, {{4, 4}, {1, 1}, {1, 1}});
         // An interleaved MCU may hold at most 10 blocks, and 4x4 luma with two chroma blocks
         // would need 18. These factors therefore need one scan for each component.
         o.scans = one_comp_per_scan({0, 1, 2});
         return encoded(75, 70, o, Space::RGB);
     }},
    {"q50_gray", [] { return encoded(67, 45, gray(50)); }},
    {"gray_frame_2x2",
     [] {
         oracle::EncodeOptions o = gray(75);
         // A scan with one component is coded block by block whatever its factors are, so this
         // 43x29 frame is simply 6 by 4 blocks. model_rows uses factors of 1x1 here.
         o.sampling = {{2, 2}};
         return encoded(43, 29, o);
     }},
    {"rgb_adobe",
     [] {
         oracle::EncodeOptions o;
         o.jpeg = Space::RGB;
         return encoded(50, 40, o);
     }},
    {"cmyk_adobe", [] { return encoded(50, 40, cmyk(Space::CMYK)); }},
    {"ycck_to_cmyk",
     [] {
         oracle::EncodeOptions o = cmyk(Space::YCCK);
         // K keeps full resolution like Y. That makes 4 + 1 + 1 + 4 = 10 blocks in an MCU, exactly
         // the limit for an interleaved scan.
         o.sampling = {{2, 2}, {1, 1}, {1, 1}, {2, 2}};
         return encoded(50, 40, o, Space::CMYK);
     }},
    {"ycck_unconverted", [] { return encoded(50, 40, cmyk(Space::YCCK)); }},
    {"optimize_420",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         o.optimize = true;
         return encoded(67, 45, o, Space::RGB);
     }},
    {"sof1_q1_16bit_tables",
     [] {
         oracle::EncodeOptions o = color(1, k420);
         // Without this, table entries are capped at 255. At quality 1 libjpeg scales its tables
         // by 50, so the first luma entry goes from 16 to 800 and needs a 16-bit table, which
         // baseline JPEG does not permit.
         o.force_baseline = false;
         return encoded(67, 45, o, Space::RGB);
     }},
    // Restart intervals.
    {"restart1_gray",
     [] {
         oracle::EncodeOptions o = gray(75);
         // A marker after every block but the last: 41x23 is 6 * 3 = 18 blocks and so 17 markers,
         // enough for the marker number to wrap from 7 to 0 twice.
         o.restart_interval = 1;
         return encoded(41, 23, o);
     }},
    {"restart7_420",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         // The image is 9 MCUs wide and 3 high, so restarts after MCU 7, 14 and 21 fall in the
         // middle of rows and the decoder has to handle them inside a band.
         o.restart_interval = 7;
         return encoded(131, 45, o, Space::RGB);
     }},
    {"restart_per_row_422",
     [] {
         oracle::EncodeOptions o = color(75, k422);
         o.restart_in_rows = 1;
         return encoded(67, 45, o, Space::RGB);
     }},
    // Non-interleaved sequential scans.
    {"noninterleaved_420",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         o.scans = one_comp_per_scan({0, 1, 2});
         return encoded(67, 45, o, Space::RGB);
     }},
    {"noninterleaved_420_order_201_restart3",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         o.scans = one_comp_per_scan({2, 0, 1});
         // The interval counts MCUs, and in a scan with one component an MCU is a single block.
         // The same 3 thus means three blocks in each of these scans.
         o.restart_interval = 3;
         return encoded(67, 45, o, Space::RGB);
     }},
    {"interleaved_pair_then_single",
     [] {
         oracle::EncodeOptions o = color(75, k422);
         // The chroma pair is interleaved and comes before luma. The luma scan alone is coded in
         // single blocks, 9 across for 67 pixels, and not in the 10 that whole frame MCUs would
         // have.
         o.scans = {{{1, 2}, 0, 63, 0, 0}, {{0}, 0, 63, 0, 0}};
         return encoded(67, 45, o, Space::RGB);
     }},
    // Odd sizes.
    {"size_1x1_420", [] { return encoded(1, 1, color(75, k420), Space::RGB); }},
    {"size_1x1_gray", [] { return encoded(1, 1, gray(75)); }},
    {"size_7x3_422", [] { return encoded(7, 3, color(75, k422), Space::RGB); }, 25},
    {"size_17x9_420", [] { return encoded(17, 9, color(75, k420), Space::RGB); }, 25},
    {"size_33x65_411", [] { return encoded(33, 65, color(75, k411), Space::RGB); }},
    {"size_9x1_gray", [] { return encoded(9, 1, gray(90)); }},
    // Stream structure.
    {"abbreviated_420",
     [] {
         Fixture f;
         // Gives two streams. With f.tables filled, Decoder and the libjpeg helpers all switch to
         // their two-stream form.
         const auto ti = oracle::encode_abbreviated(oracle::synth(67, 45, 3, 5), color(75, k420));
         f.tables = ti.tables;
         f.jpeg = ti.image;
         f.out = Space::RGB;
         return f;
     }},
    {"app_and_com_segments",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         // The 0xEE payload starts with "Other" and not "Adobe", so it must not affect the colour
         // transform. The 300 byte payload needs both bytes of the length field (302), and the
         // 0xEF segment is empty.
         o.markers = {{0xE1, {'E', 'x', 'i', 'f', 0, 0, 1, 2, 3}},
                      {0xE2, Bytes(300, 0xAB)},
                      {0xEE, {'O', 't', 'h', 'e', 'r', 0, 0, 0, 0, 0, 0, 0, 0}},
                      {0xEF, {}},
                      {0xFE, {'h', 'e', 'l', 'l', 'o'}}};
         return encoded(67, 45, o, Space::RGB);
     }},
    {"fill_bytes_restart5",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         // Five MCUs are one MCU row at this width, so the two restart markers, each with fill
         // bytes in front, fall on band borders.
         o.restart_interval = 5;
         Fixture f = encoded(67, 45, o, Space::RGB);
         f.jpeg = with_fill_bytes(f.jpeg);
         return f;
     }},
    {"fill_bytes_progressive",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         o.progressive = true;
         Fixture f = encoded(67, 45, o, Space::RGB);
         f.jpeg = with_fill_bytes(f.jpeg);
         return f;
     }},
    // Factors that do not divide each other (libjpeg cannot upsample these).
    {"factors_3x1_2x1_two_components",
     [] {
         Fixture f;
         f.jpeg = oracle::write_coefficients(
             made_up_coefficients(53, 21, Space::Unknown, {{3, 1}, {2, 1}}),
             oracle::EncodeOptions());
         // Turns off only the comparison with libjpeg's pixels. The coefficient and model tests
         // still run, since reading coefficients needs no upsampling.
         f.libjpeg_decodes = false;
         return f;
     }},
    {"factors_3x2_2x1_1x1_ycc",
     [] {
         Fixture f;
         f.jpeg = oracle::write_coefficients(
             made_up_coefficients(53, 37, Space::YCbCr, {{3, 2}, {2, 1}, {1, 1}}),
             oracle::EncodeOptions());
         f.out = Space::RGB;
         f.libjpeg_decodes = false;
         return f;
     }},
    // Progressive.
    {"prog_420",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         o.progressive = true;
         return encoded(67, 45, o, Space::RGB);
     }},
    {"prog_444_q95",
     [] {
         oracle::EncodeOptions o = color(95, k444);
         o.progressive = true;
         return encoded(67, 45, o, Space::RGB);
     }},
    {"prog_gray",
     [] {
         oracle::EncodeOptions o = gray(75);
         o.progressive = true;
         return encoded(67, 45, o);
     }},
    {"prog_cmyk",
     [] {
         oracle::EncodeOptions o = cmyk(Space::CMYK);
         o.progressive = true;
         return encoded(50, 40, o);
     }},
    {"prog_ycck_to_cmyk",
     [] {
         oracle::EncodeOptions o = cmyk(Space::YCCK);
         o.progressive = true;
         return encoded(50, 40, o, Space::CMYK);
     }},
    {"prog_spectral_only",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         // No progressive flag is set here: libjpeg takes a script as progressive when its first
         // scan does not span coefficients 0 to 63. The Y bands are split around a chroma scan, so
         // the scans of one component do not follow each other.
         o.scans = {{{0, 1, 2}, 0, 0, 0, 0},
                    {{0}, 1, 5, 0, 0},
                    {{2}, 1, 63, 0, 0},
                    {{0}, 6, 63, 0, 0},
                    {{1}, 1, 63, 0, 0}};
         return encoded(67, 45, o, Space::RGB);
     }},
    {"prog_deep_successive_approximation",
     [] {
         oracle::EncodeOptions o = color(92, k420);
         o.scans = deep_successive_approximation();
         return encoded(67, 45, o, Space::RGB);
     }},
    {"prog_noninterleaved_dc_refined",
     [] {
         oracle::EncodeOptions o = color(75, k422);
         // The first DC scans hold one component each, while the last refinement handles two
         // together. How components are grouped may differ between the first scan and its
         // refinement.
         o.scans = {{{1}, 0, 0, 0, 1},  {{0}, 0, 0, 0, 1},   {{2}, 0, 0, 0, 1},
                    {{0}, 1, 63, 0, 0}, {{1}, 1, 63, 0, 0},  {{2}, 1, 63, 0, 0},
                    {{2}, 0, 0, 1, 0},  {{0, 1}, 0, 0, 1, 0}};
         return encoded(67, 45, o, Space::RGB);
     }},
    {"prog_one_coefficient_per_scan_gray",
     [] {
         oracle::EncodeOptions o = gray(85);
         o.scans = one_coefficient_per_scan(1);
         return encoded(45, 27, o);
     }},
    {"prog_one_coefficient_per_scan_420",
     [] {
         oracle::EncodeOptions o = color(85, k420);
         o.scans = one_coefficient_per_scan(3);
         return encoded(37, 21, o, Space::RGB);
     }},
    {"prog_restart2_420",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         o.progressive = true;
         // A restart also ends a running end-of-band run and resets the DC predictors, so this
         // checks that the state is cleared in each kind of scan.
         o.restart_interval = 2;
         return encoded(131, 45, o, Space::RGB);
     }},
    {"prog_restart_per_row_gray",
     [] {
         oracle::EncodeOptions o = gray(75);
         o.progressive = true;
         o.restart_in_rows = 1;
         return encoded(67, 45, o);
     }},
    {"prog_long_eob_runs",
     [] {
         // A wide flat image: AC first scans end with end-of-band runs that
         // span MCU rows.
         oracle::Image img;
         img.width = 400;
         img.height = 40;
         img.comps = 3;
         img.pixels.assign(static_cast<std::size_t>(400) * 40 * 3, 0);
         // Flat values of 60, 110 and 160, and 90 more in the last 9 columns, at most 250. Only
         // luma block column 48 contains the edge (x 391), so column 49 and the first 48 blocks of
         // the next row form a run of 49 blocks without AC.
         for (int y = 0; y < 40; ++y)
             for (int x = 0; x < 400; ++x)
                 for (int c = 0; c < 3; ++c)
                     img.row(y)[x * 3 + c] =
                         static_cast<std::uint8_t>(60 + c * 50 + (x > 390 ? 90 : 0));
         oracle::EncodeOptions o = color(75, k420);
         o.progressive = true;
         Fixture f;
         f.jpeg = oracle::encode(img, o);
         f.out = Space::RGB;
         return f;
     }},
    {"prog_dqt_between_scans",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         o.progressive = true;
         Fixture f = encoded(67, 45, o, Space::RGB);
         // Table 0 redefined before Y's second first scan (AC 6-63): our decoder
         // dequantizes every Y coefficient with it; a COM and a table 1
         // identical to the old one arrive before a refinement scan.
         Quant q;
         // Entries lie between 3 and 13, within the 8 bits that dqt_segment writes.
         for (int k = 0; k < 64; ++k) q[k] = static_cast<unsigned>(3 + k % 11);
         // Read before anything is inserted, because the unchanged table 1 is needed for the
         // second insertion.
         const oracle::Coefficients orig = oracle::read_coefficients(f.jpeg);
         // Scan 6, counted from 0, is the DC refinement in libjpeg's simple progression.
         // sos_offset is called anew for every insertion, so the shifted offsets are right and the
         // DQT lands between this COM and the SOS.
         f.jpeg = oracle::insert_at(f.jpeg, sos_offset(f.jpeg, 6),
                                    Bytes{0xFF, 0xFE, 0x00, 0x04, 'h', 'i'});
         f.jpeg =
             oracle::insert_at(f.jpeg, sos_offset(f.jpeg, 6), dqt_segment(1, orig.comps[1].quant));
         f.jpeg = oracle::insert_at(f.jpeg, sos_offset(f.jpeg, 4), dqt_segment(0, q));
         // The coefficients read by libjpeg still come with Y's earlier table, so model_rows has
         // to be told to use q for component 0.
         f.quant_override = {{0, q}};
         // libjpeg would dequantize Y with the earlier table, so its pixels are no reference for
         // this stream.
         f.libjpeg_decodes = false;
         return f;
     }},
    {"prog_truncated_before_refinements", progressive_truncated},
    {"prog_size_1x1",
     [] {
         oracle::EncodeOptions o = color(75, k420);
         o.progressive = true;
         return encoded(1, 1, o, Space::RGB);
     }},
    {"prog_size_17x9_411",
     [] {
         oracle::EncodeOptions o = color(75, k411);
         o.progressive = true;
         return encoded(17, 9, o, Space::RGB);
     }},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// output would show the raw bytes of the Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecodeOracle : public ::testing::TestWithParam<Case> {};

// Our entropy decoders reproduce libjpeg's quantized coefficients bit for bit,
// with both coefficient orders.
TEST_P(DecodeOracle, CoefficientsMatchLibjpeg) {
    const Fixture f = GetParam().make();
    const oracle::Coefficients want = libjpeg_coefficients(f);
    for (VrJKernelKind kind : {VrJK_Scalar, VrJK_Mmx16}) {
        SCOPED_TRACE(kind_name(kind));
        // Opened before compare_coefficients builds its decoder, since the kernel kind decides the
        // coefficient order under test.
        KernelScope ks(kind);
        long blocks = 0;
        for (const auto& c : want.comps)
            blocks += static_cast<long>(c.width_in_blocks) * c.height_in_blocks;
        // Equality with the full total proves that every block was visited, not just that no
        // visited block differed. A 67x45 4:2:0 image has 54 + 15 + 15 = 84 blocks.
        EXPECT_EQ(compare_coefficients(f, want), blocks);
    }
}

// GetNextImageRow delivers exactly what the kernel and the colour formulas
// make of libjpeg's coefficients, with every kernel form.
TEST_P(DecodeOracle, RowsMatchModel) {
    const Fixture f = GetParam().make();
    const oracle::Coefficients co = libjpeg_coefficients(f);
    for (VrJKernelKind kind : kAllKinds) {
        SCOPED_TRACE(kind_name(kind));
        KernelScope ks(kind);
        // The model gets the kind as an argument, while decode_rows follows the scope opened
        // above; the two must name the same kind.
        const oracle::Image want = model_rows(co, f, kind);
        const oracle::Image got = decode_rows(f);
        // Stops the test here if the layouts differ, because first_difference indexes both images
        // with the same component count.
        ASSERT_EQ(got.comps, want.comps);
        // Comparing inside EXPECT_TRUE keeps the message to the first differing sample; EXPECT_EQ
        // would print the contents of both vectors.
        EXPECT_TRUE(got.pixels == want.pixels) << first_difference(got, want);
    }
}

// Close to libjpeg's own decode. With replicated chroma and no block smoothing
// (our arithmetic otherwise) only the inverse DCTs and the colour rounding
// differ: the scalar kernel stays within 3 levels, the 16-bit kernel, which
// truncates between its steps, within 8; both above 40 dB. Against djpeg's
// defaults the chroma interpolation dominates: the case's bound.
TEST_P(DecodeOracle, CloseToLibjpeg) {
    const Case& c = GetParam();
    const Fixture f = c.make();
    if (!f.libjpeg_decodes) GTEST_SKIP() << "no libjpeg reference for this case";
    oracle::DecodeOptions plain, fancy;
    plain.fancy_upsampling = false;
    plain.block_smoothing = false;
    const oracle::Coefficients co = libjpeg_coefficients(f);
    // When no conversion was requested, libjpeg is told to deliver the coded space. Left to itself
    // it would turn YCbCr into RGB, and the two outputs could not be compared.
    plain.out = fancy.out = f.out != Space::Unknown ? f.out : co.space;
    const auto libjpeg = [&](const oracle::DecodeOptions& o) {
        return f.tables.empty() ? oracle::decode(f.jpeg, o) : oracle::decode(f.tables, f.jpeg, o);
    };
    // Both references are independent of our kernel, so they are decoded once, outside the loop.
    const oracle::Decoded lp = libjpeg(plain), lf = libjpeg(fancy);
    EXPECT_EQ(lp.warnings, 0);
    for (VrJKernelKind kind : {VrJK_Scalar, VrJK_Mmx16}) {
        SCOPED_TRACE(kind_name(kind));
        KernelScope ks(kind);
        const oracle::Image got = decode_rows(f);
        ASSERT_EQ(got.comps, lp.img.comps);
        EXPECT_LE(oracle::max_abs_diff(got, lp.img), kind == VrJK_Scalar ? 3 : 8);
        EXPECT_GE(oracle::psnr(got, lp.img), 40.0);
        // The bound is 30 dB unless the case sets its own; the 7x3 and 17x9 subsampled images use
        // 25.
        EXPECT_GE(oracle::psnr(got, lf.img), c.psnr_fancy)
            << "max diff " << oracle::max_abs_diff(got, lf.img);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeOracle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.name);
                         });

// The same coefficients as one sequential scan and as progressive scans (lossless
// transcoding) give identical rows.
TEST(DecodeOracleTranscode, BaselineAndProgressiveRowsIdentical) {
    struct T {
        const char* name;
        Fixture f;
    };
    oracle::EncodeOptions restart = color(75, k422);
    restart.restart_interval = 3;
    const T cases[] = {{"420", encoded(97, 61, color(80, k420), Space::RGB)},
                       {"gray", encoded(97, 61, gray(80))},
                       {"cmyk", encoded(41, 33, cmyk(Space::CMYK))},
                       {"422_restart", encoded(97, 61, restart, Space::RGB)}};
    for (const T& t : cases) {
        SCOPED_TRACE(t.name);
        oracle::EncodeOptions p;
        p.progressive = true;
        Fixture prog = t.f;
        // Transcoding moves the quantized coefficients without going through pixels, so any
        // difference in the rows has to come from our decoding of the scans. The copy above keeps
        // the requested output space.
        prog.jpeg = oracle::transcode(t.f.jpeg, p);
        oracle::EncodeOptions many;
        // The script must match the file's component count, which is 1, 3 or 4 here, giving 64,
        // 192 or 256 scans.
        many.scans = one_coefficient_per_scan(
            static_cast<int>(oracle::read_coefficients(t.f.jpeg).comps.size()));
        Fixture spectral = t.f;
        spectral.jpeg = oracle::transcode(t.f.jpeg, many);
        for (VrJKernelKind kind : {VrJK_Scalar, VrJK_Mmx16}) {
            // Covers all three decodes below, so each pair of images compared comes from the same
            // kernel.
            KernelScope ks(kind);
            const oracle::Image base = decode_rows(t.f);
            EXPECT_TRUE(decode_rows(prog).pixels == base.pixels) << kind_name(kind);
            EXPECT_TRUE(decode_rows(spectral).pixels == base.pixels) << kind_name(kind);
        }
    }
}

// A progressive file cut before its refinement scans decodes with the low bits
// of every coefficient 0: the full file's coefficients with the point
// transform of each first scan applied (DC: arithmetic shift; AC: magnitude).
TEST(DecodeOracleTruncated, LowBitsZero) {
    const Fixture cut = progressive_truncated();
    oracle::EncodeOptions o = color(85, k420);
    o.progressive = true;
    // The same picture and options as in progressive_truncated, but with every scan kept; this
    // gives the values from before the lost bits were dropped.
    const oracle::Coefficients full = oracle::read_coefficients(
        oracle::encode(oracle::synth(61, 37, 3, static_cast<std::uint32_t>(61 * 31 + 37)), o));
    oracle::Coefficients masked = full;
    // Al of the simple progression's first scans: DC 1; Y AC 2; chroma AC 1.
    for (std::size_t c = 0; c < masked.comps.size(); ++c) {
        const int al_ac = c == 0 ? 2 : 1;
        for (std::int16_t& v : masked.comps[c].blocks) {
            // v is a reference into the block array, so its distance from the start modulo 64 is
            // the position inside the block, with 0 for DC.
            const std::size_t k = static_cast<std::size_t>(&v - masked.comps[c].blocks.data()) % 64;
            if (k == 0) {
                // The arithmetic shift rounds down: 5 becomes 4, but -5 becomes -3 * 2 = -6.
                v = static_cast<std::int16_t>((v >> 1) * 2);
            } else {
                // The shift works on the magnitude, so values move toward zero: -7 with Al 2 gives
                // 7 >> 2 = 1, then 4, then -4. Shifting the signed value as for DC would give -8.
                const int m = (std::abs(v) >> al_ac) << al_ac;
                v = static_cast<std::int16_t>(v < 0 ? -m : m);
            }
        }
    }
    long blocks = 0;
    for (const auto& c : masked.comps)
        blocks += static_cast<long>(c.width_in_blocks) * c.height_in_blocks;
    for (VrJKernelKind kind : {VrJK_Scalar, VrJK_Mmx16}) {
        KernelScope ks(kind);
        EXPECT_EQ(compare_coefficients(cut, masked), blocks) << kind_name(kind);
    }
}

// A stream cut inside a scan, which libjpeg decodes with a warning, fails in
// our constructor (the segment skip meets the end of the data), not later.
TEST(DecodeOracleTruncated, CutInsideScanRaisesEOFInConstructor) {
    oracle::EncodeOptions prog = color(75, k420);
    prog.progressive = true;
    const Bytes files[] = {encoded(67, 45, color(75, k420)).jpeg, encoded(67, 45, prog).jpeg};
    for (const Bytes& full : files) {
        std::size_t middle = 0;  // the middle of the last scan
        // Each SOS overwrites middle, so the value left is that of the last scan: the only one in
        // the sequential file, a refinement in the progressive one.
        for (const oracle::Segment& seg : oracle::segments(full))
            if (seg.code == 0xDA) middle = (seg.offset + seg.end) / 2;
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(middle));
        // Confirms that the cut really lost data and that libjpeg still gets through the stream.
        EXPECT_GT(oracle::decode(cut).warnings, 0);
        VrJMemIStream s(cut.data(), cut.size());
        EXPECT_THROW(VrJDecompressor(&s, VrJDecompressor::InpParams(), 1), VrJExcept_EOF);
    }
}

// Both constructors give the same rows: an empty caller header reading the whole
// stream, and a caller header that already holds the tables.
TEST(DecodeOracleConstructors, CallerHeaderMatchesOwnHeader) {
    const Fixture f = encoded(67, 45, color(75, k420), Space::RGB);
    const oracle::Image own = decode_rows(f);
    VrJMemIStream s(f.jpeg.data(), f.jpeg.size());
    // Starts empty and is filled while the decompressor is constructed, which the Width() check
    // shows. It is declared before d and so outlives it.
    VrJDInfoHeader header;
    VrJDecompressor d(&s, params_for(Space::RGB), &header, 1);
    EXPECT_EQ(header.Width(), 67u);
    for (int y = 0; y < own.height; ++y)
        ASSERT_EQ(
            std::memcmp(d.GetNextImageRow(), own.row(y), static_cast<std::size_t>(own.width) * 3),
            0)
            << "row " << y;
    // All rows have been taken by now; one more call must throw rather than return a row beyond
    // the image.
    EXPECT_THROW(d.GetNextImageRow(), VrJExcept_BadParams);
}

// The colour space our header deduces agrees with libjpeg's.
TEST(DecodeOracleHeader, ColorSpaceAgreesWithLibjpeg) {
    const struct {
        const char* name;
        Fixture f;
        VrJColorSpace want;
    } cases[] = {
        {"jfif_ycc", encoded(16, 16, color(75, k420)), VrJCS_YCbCr},
        {"gray", encoded(16, 16, gray(75)), VrJCS_Gray},
        {"rgb_adobe",
         [] {
             oracle::EncodeOptions o;
             o.jpeg = Space::RGB;
             return encoded(16, 16, o);
         }(),
         VrJCS_RGB},
        {"rgb_ids_no_markers",
         [] {
             oracle::EncodeOptions o;
             o.jpeg = Space::RGB;
             // Without the Adobe marker nothing states the transform, so the space has to be
             // deduced from the component ids, which libjpeg sets to the letters R, G and B for
             // RGB files.
             o.write_adobe = 0;
             return encoded(16, 16, o);
         }(),
         VrJCS_RGB},
        {"cmyk", encoded(16, 16, cmyk(Space::CMYK)), VrJCS_CMYK},
        {"ycck", encoded(16, 16, cmyk(Space::YCCK)), VrJCS_YCCK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VrJMemIStream s(c.f.jpeg.data(), c.f.jpeg.size());
        VrJDInfoHeader h(&s, 1);
        EXPECT_EQ(h.ColorSpace(), c.want);
        // Both sides are converted to libjpeg's own enumeration before the comparison. The last
        // arm of the chain catches whatever was not named before it, which in this table is only
        // VrJCS_YCCK.
        EXPECT_EQ(oracle::to_libjpeg(oracle::read_coefficients(c.f.jpeg).space),
                  oracle::to_libjpeg(c.want == VrJCS_Gray    ? Space::Gray
                                     : c.want == VrJCS_RGB   ? Space::RGB
                                     : c.want == VrJCS_YCbCr ? Space::YCbCr
                                     : c.want == VrJCS_CMYK  ? Space::CMYK
                                                             : Space::YCCK));
    }
}

// The oracle itself: libjpeg reads back what it wrote, coefficients survive
// transcoding and writing from scratch, and warnings are counted.
TEST(Oracle, SelfConsistent) {
    const oracle::Image img = oracle::synth(40, 24, 3, 9);
    // Without subsampling no chroma detail is lost, so the 30 dB check below measures just
    // quantization and rounding.
    const Bytes jpeg = oracle::encode(img, color(90, k444));
    const oracle::Decoded d = oracle::decode(jpeg);
    EXPECT_EQ(d.warnings, 0);
    EXPECT_GT(oracle::psnr(d.img, img), 30.0);
    const oracle::Coefficients a = oracle::read_coefficients(jpeg);
    oracle::EncodeOptions p;
    p.progressive = true;
    const oracle::Coefficients b = oracle::read_coefficients(oracle::transcode(jpeg, p));
    ASSERT_EQ(a.comps.size(), b.comps.size());
    EXPECT_TRUE(b.progressive);
    // Whole block arrays can be compared here: 40x24 at 4:4:4 is exactly 5 by 3 blocks, so there
    // are no padding blocks.
    for (std::size_t c = 0; c < a.comps.size(); ++c)
        EXPECT_TRUE(a.comps[c].blocks == b.comps[c].blocks);
    const oracle::Coefficients made = made_up_coefficients(21, 11, Space::YCbCr, k420);
    const oracle::Coefficients back =
        oracle::read_coefficients(oracle::write_coefficients(made, {}));
    // Compared block by block because the array read back may be wider than the component: 21x11
    // has 3 luma block columns, padded to 4 by whole MCUs. The 128 bytes are 64 coefficients of 2
    // bytes.
    for (std::size_t c = 0; c < made.comps.size(); ++c)
        for (int by = 0; by < made.comps[c].height_in_blocks; ++by)
            for (int bx = 0; bx < made.comps[c].width_in_blocks; ++bx)
                ASSERT_EQ(
                    0, std::memcmp(made.comps[c].block(bx, by), back.comps[c].block(bx, by), 128));
    // A stream cut inside its data: libjpeg warns instead of failing.
    const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
    EXPECT_GT(oracle::decode(cut).warnings, 0);
    // The data does not begin with an SOI marker, which is a hard error for libjpeg and not a
    // warning.
    EXPECT_THROW(oracle::decode(Bytes{0x00, 0x01, 0x02}), oracle::Error);
}

}  // namespace
