// Our encoder's files read back by the system libjpeg: every quantized
// coefficient equals the reference model of the arithmetic, with no libjpeg
// warning, over colour spaces, samplings, restart intervals, the three
// constructors, sequential and progressive modes, with and without the
// optimization pass. Decoded images stay within a stated distance of the input.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/internal.h"
#include "oracle/oracle.h"
#include "support/encode_model.h"
#include "support/output_params.h"
#include "vrjstreams.h"

namespace {

typedef std::vector<unsigned char> Bytes;

struct Case {
    const char* name;
    VrJColorSpace cs;
    int comps;
    int width, height;
    VrJCompressionType type;
    int quality;
    std::vector<std::array<int, 2>> sampling;  // empty: the colour space's defaults
    std::vector<int> ids;                      // unknown colour space only; empty: 0, 1, ...
    unsigned short restart;
    int ctor;  // 1: host header, 2: quality, 3: quality and JFIF
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const VrJCompressionType B = VrJCT_Baseline, E = VrJCT_Extended, P = VrJCT_Progressive;

const Case kCases[] = {
    {"gray_q75_33x17", VrJCS_Gray, 1, 33, 17, B, 75, {}, {}, 0, 2},
    {"gray_ext_q10_20x9_jfif", VrJCS_Gray, 1, 20, 9, E, 10, {}, {}, 0, 3},
    {"rgb420_17x20", VrJCS_RGB, 3, 17, 20, B, 75, {}, {}, 0, 2},
    {"rgb444_q90_33x17_rst3", VrJCS_RGB, 3, 33, 17, B, 90, {{1, 1}, {1, 1}, {1, 1}}, {}, 3, 3},
    {"rgb422_40x24_rst1_hosthdr", VrJCS_RGB, 3, 40, 24, B, 75, {{2, 1}, {1, 1}, {1, 1}}, {}, 1, 1},
    {"rgb411_41x9", VrJCS_RGB, 3, 41, 9, B, 60, {{4, 1}, {1, 1}, {2, 1}}, {}, 0, 2},
    {"rgb_1x1", VrJCS_RGB, 3, 1, 1, B, 75, {}, {}, 0, 2},
    {"ycc420_23x31", VrJCS_YCbCr, 3, 23, 31, B, 80, {}, {}, 0, 2},
    {"ycc440_16x33_hosthdr", VrJCS_YCbCr, 3, 16, 33, E, 50, {{1, 2}, {1, 1}, {1, 1}}, {}, 0, 1},
    {"cmyk_19x11_rst2", VrJCS_CMYK, 4, 19, 11, B, 75, {}, {}, 2, 2},
    {"unknown1_9x9", VrJCS_Unknown, 1, 9, 9, B, 75, {}, {7}, 0, 2},
    {"unknown2_25x18_rst4", VrJCS_Unknown, 2, 25, 18, B, 85, {{2, 2}, {1, 1}}, {10, 20}, 4, 3},
    {"unknown3_mixed_21x13", VrJCS_Unknown, 3, 21, 13, E, 70, {{1, 1}, {2, 1}, {1, 2}}, {}, 0, 2},
    {"unknown5_18x10", VrJCS_Unknown, 5, 18, 10, B, 75, {}, {}, 0, 2},
    {"unknown8_9x9_rst2", VrJCS_Unknown, 8, 9, 9, B, 75, {}, {200, 1, 2, 3, 4, 5, 6, 255}, 2, 2},
    {"ext_rgb_q20_rst7", VrJCS_RGB, 3, 37, 29, E, 20, {}, {}, 7, 2},
    {"prog_rgb420_35x27", VrJCS_RGB, 3, 35, 27, P, 75, {}, {}, 0, 2},
    {"prog_rgb444_rst2_jfif", VrJCS_RGB, 3, 24, 17, P, 90, {{1, 1}, {1, 1}, {1, 1}}, {}, 2, 3},
    {"prog_gray_q5_rst3", VrJCS_Gray, 1, 30, 22, P, 5, {}, {}, 3, 2},
    {"prog_ycc422_hosthdr", VrJCS_YCbCr, 3, 26, 18, P, 75, {{2, 1}, {1, 1}, {1, 1}}, {}, 0, 1},
    {"prog_cmyk_20x12", VrJCS_CMYK, 4, 20, 12, P, 75, {}, {}, 0, 2},
    {"prog_unknown2_sub", VrJCS_Unknown, 2, 19, 19, P, 75, {{1, 1}, {2, 2}}, {}, 1, 2},
    {"prog_unknown6_rst5", VrJCS_Unknown, 6, 17, 9, P, 75, {}, {}, 5, 2},
    // More than ten blocks per MCU: no interleaved scan may carry them.
    {"rgb_y4x4_70x41", VrJCS_RGB, 3, 70, 41, B, 75, {{4, 4}, {1, 1}, {1, 1}}, {}, 0, 2},
    {"cmyk_all2x2_rst3", VrJCS_CMYK, 4, 83, 45, E, 75, {{2, 2}, {2, 2}, {2, 2}, {2, 2}}, {}, 3, 3},
    {"prog_ycc_y4x4_70x41", VrJCS_YCbCr, 3, 70, 41, P, 75, {{4, 4}, {1, 1}, {1, 1}}, {}, 0, 2},
    {"prog_cmyk_all2x2", VrJCS_CMYK, 4, 37, 21, P, 75, {{2, 2}, {2, 2}, {2, 2}, {2, 2}}, {}, 0, 2},
};

struct Encoded {
    Bytes tables;  // ctor 1 only: the host header as a tables-only stream
    Bytes image;
};

Encoded run(const Case& c, const oracle::Image& img, bool optimize) {
    std::vector<VrJCompressor::CompSampling> samp;
    for (const auto& s : c.sampling) samp.push_back({s[0], s[1]});
    const VrJCompressor::OutputParams p = vrjtest::output_params(
        static_cast<unsigned long>(c.width), static_cast<unsigned long>(c.height), c.comps, c.cs,
        c.type, optimize ? 1 : 0, c.restart, samp.empty() ? nullptr : samp.data(),
        c.ids.empty() ? nullptr : c.ids.data());

    Encoded e;
    VrJVectorOStream out;
    VrJCInfoHeader host(c.type == VrJCT_Baseline, c.quality, VrJCInfoHeader::RU_Unknown, 0, 0);
    VrJCompressor* comp = nullptr;
    if (c.ctor == 1) {
        VrJVectorOStream t;
        host.WriteToStream(&t, 0, 1, 0);
        t.Flush();
        e.tables = t.Data();
        comp = new VrJCompressor(&out, p, &host, nullptr, 1, 1);
    } else if (c.ctor == 2) {
        comp = new VrJCompressor(&out, p, c.quality, nullptr, 1);
    } else {
        comp = new VrJCompressor(&out, p, c.quality, VrJCInfoHeader::RU_DotsPerInch, 72, 72,
                                 nullptr, 0);
    }
    for (int y = 0; y < c.height; ++y) comp->PutNextImageRow(img.row(y));
    delete comp;
    e.image = out.Data();
    return e;
}

model::Frame frame_of(const Case& c) {
    model::Frame f;
    f.width = c.width;
    f.height = c.height;
    f.comps = c.comps;
    f.rgb = c.cs == VrJCS_RGB;
    const bool ycc = c.cs == VrJCS_RGB || c.cs == VrJCS_YCbCr;
    for (int i = 0; i < c.comps; ++i) {
        int h = ycc && i == 0 ? 2 : 1, v = h;
        if (!c.sampling.empty()) {
            h = c.sampling[i][0];
            v = c.sampling[i][1];
        }
        if (c.comps == 1) h = v = 1;
        f.h.push_back(h);
        f.v.push_back(v);
        f.tq.push_back(ycc && i > 0 ? 1 : 0);
    }
    return f;
}

std::vector<int> ids_of(const Case& c) {
    switch (c.cs) {
        case VrJCS_Gray:
            return {1};
        case VrJCS_RGB:
        case VrJCS_YCbCr:
            return {1, 2, 3};
        case VrJCS_CMYK:
            return {'C', 'M', 'Y', 'K'};
        default:
            break;
    }
    if (!c.ids.empty()) return c.ids;
    std::vector<int> v;
    for (int i = 0; i < c.comps; ++i) v.push_back(i);
    return v;
}

// Our decoder's output against the exact reconstruction of the model's
// coefficients, in sample units (its fast inverse DCT rounds differently).
const int kDecodeTolerance = 3;
// libjpeg's decode of our file against the input, in dB from the PSNR its own
// file of the same settings reaches (its accurate DCT against our fast one).
const double kPsnrSlack = 1.0;
const double kPsnrCap = 40.0;  // beyond this both are near-exact (a 1x1 image)

oracle::Space space_of(VrJColorSpace cs) {
    switch (cs) {
        case VrJCS_Gray:
            return oracle::Space::Gray;
        case VrJCS_RGB:
            return oracle::Space::RGB;
        case VrJCS_YCbCr:
            return oracle::Space::YCbCr;
        case VrJCS_CMYK:
            return oracle::Space::CMYK;
        default:
            return oracle::Space::Unknown;
    }
}

// libjpeg's settings for the same frame: quality, sampling, ids, mode.
oracle::EncodeOptions peer_options(const Case& c) {
    oracle::EncodeOptions o;
    o.quality = c.quality;
    o.force_baseline = c.type == VrJCT_Baseline;
    o.in = space_of(c.cs);
    o.jpeg = c.cs == VrJCS_RGB ? oracle::Space::YCbCr : space_of(c.cs);
    const model::Frame f = frame_of(c);
    for (int i = 0; i < c.comps; ++i) o.sampling.push_back({f.h[i], f.v[i]});
    o.ids = ids_of(c);
    o.progressive = c.type == VrJCT_Progressive;
    // libjpeg refuses to interleave more than ten blocks per MCU: its peer
    // file then has one sequential scan per component (the same quantization).
    int blocks = 0;
    for (int i = 0; i < c.comps; ++i) blocks += f.h[i] * f.v[i];
    if (blocks > 10) {
        o.progressive = false;
        for (int i = 0; i < c.comps; ++i) o.scans.push_back(oracle::Scan{{i}, 0, 63, 0, 0});
    }
    o.write_jfif = 0;
    return o;
}

// Our decoder on our file, coded components (no colour conversion).
std::vector<std::uint8_t> decode_ours(const Encoded& e, int comps) {
    VrJMemIStream in(e.image.data(), e.image.size());
    VrJDecompressor::InpParams ip;
    std::vector<std::uint8_t> out;
    auto take = [&](VrJDecompressor& d) {
        EXPECT_EQ(d.OutputComponents(), comps);
        const std::size_t rowBytes = d.GetInfoHeader().Width() * static_cast<std::size_t>(comps);
        for (unsigned long y = 0; y < d.GetInfoHeader().Height(); ++y) {
            const unsigned char* r = d.GetNextImageRow();
            out.insert(out.end(), r, r + rowBytes);
        }
    };
    if (e.tables.empty()) {
        VrJDecompressor d(&in, ip, 1);
        take(d);
    } else {
        VrJMemIStream tin(e.tables.data(), e.tables.size());
        VrJDInfoHeader hdr(&tin, 1);
        VrJDecompressor d(&in, ip, &hdr, 1);
        take(d);
    }
    return out;
}

class EncodeOracle : public ::testing::TestWithParam<Case> {};

TEST_P(EncodeOracle, CoefficientsMatchModel) {
    const Case& c = GetParam();
    const oracle::Image img = oracle::synth(c.width, c.height, c.comps, 11);
    const model::Frame f = frame_of(c);
    const bool baseline = c.type == VrJCT_Baseline;
    const std::vector<std::array<unsigned, 64>> tables = {
        model::quant_table(c.quality, 0, baseline), model::quant_table(c.quality, 1, baseline)};
    const auto expect = model::encode(img.pixels, f, tables);
    const std::vector<int> ids = ids_of(c);

    const std::vector<std::uint8_t> recon = model::reconstruct(expect, f, tables);
    const bool libjpegReads = c.comps <= 4;
    oracle::DecodeOptions decodeOpts;
    double peerPsnr = 0;
    if (libjpegReads && c.ctor != 1) {
        const Bytes peer = oracle::encode(img, peer_options(c));
        const oracle::Coefficients pc = oracle::read_coefficients(peer);
        decodeOpts.out = c.cs == VrJCS_RGB ? oracle::Space::RGB : pc.space;
        peerPsnr = oracle::psnr(img, oracle::decode(peer, decodeOpts).img);
    }

    std::size_t sizes[2] = {0, 0};
    for (int opt = 0; opt < 2; ++opt) {
        SCOPED_TRACE(opt ? "optimized" : "standard tables");
        const Encoded e = run(c, img, opt != 0);
        sizes[opt] = e.image.size();
        if (!libjpegReads) {
            // The system libjpeg cannot read scans of a fifth component (not
            // even its own files); our decoder alone checks these below.
        } else {
            const oracle::Coefficients got = c.ctor == 1
                                                 ? oracle::read_coefficients(e.tables, e.image)
                                                 : oracle::read_coefficients(e.image);
            EXPECT_EQ(got.warnings, 0);
            EXPECT_EQ(got.progressive, c.type == VrJCT_Progressive);
            ASSERT_EQ(got.width, c.width);
            ASSERT_EQ(got.height, c.height);
            ASSERT_EQ(static_cast<int>(got.comps.size()), c.comps);
            for (int i = 0; i < c.comps; ++i) {
                const oracle::Component& g = got.comps[i];
                EXPECT_EQ(g.id, ids[i]) << i;
                ASSERT_EQ(g.h, f.h[i]) << i;
                ASSERT_EQ(g.v, f.v[i]) << i;
                EXPECT_EQ(g.quant_index, f.tq[i]) << i;
                EXPECT_EQ(g.quant, tables[f.tq[i]]) << i;
                ASSERT_EQ(g.width_in_blocks, expect[i].wb) << i;
                ASSERT_EQ(g.height_in_blocks, expect[i].hb) << i;
                int mismatches = 0;
                for (int by = 0; by < expect[i].hb; ++by)
                    for (int bx = 0; bx < expect[i].wb; ++bx) {
                        const std::int16_t* blk = g.block(bx, by);
                        const auto& want = expect[i].blocks[by * expect[i].wb + bx];
                        for (int k = 0; k < 64; ++k)
                            if (blk[k] != want[k] && mismatches++ < 5)
                                ADD_FAILURE()
                                    << "comp " << i << " block " << bx << "," << by << " coef " << k
                                    << ": " << blk[k] << " != " << want[k];
                    }
                EXPECT_EQ(mismatches, 0) << "comp " << i;
            }
        }

        // Our decoder, in the coded space, against the model's exact reconstruction.
        const std::vector<std::uint8_t> ours = decode_ours(e, c.comps);
        ASSERT_EQ(ours.size(), recon.size());
        int worst = 0;
        for (std::size_t i = 0; i < ours.size(); ++i)
            worst = std::max(worst, std::abs(ours[i] - recon[i]));
        EXPECT_LE(worst, kDecodeTolerance);

        // libjpeg's decode of our file is as close to the input as libjpeg's
        // decode of its own file made with the same settings.
        if (c.ctor != 1 && libjpegReads) {
            const oracle::Decoded dec = oracle::decode(e.image, decodeOpts);
            EXPECT_EQ(dec.warnings, 0);
            ASSERT_EQ(dec.img.comps, c.comps);
            const double psnr = oracle::psnr(img, dec.img);
            EXPECT_NEAR(std::min(psnr, kPsnrCap), std::min(peerPsnr, kPsnrCap), kPsnrSlack)
                << "libjpeg's own file: " << peerPsnr << " dB";
        }
    }
    // One scan: its optimal tables cost less than the standard ones. (With
    // many scans of a tiny image the per-scan DHT segments can outweigh the
    // savings; the larger images below cover those scripts.)
    if (c.type != VrJCT_Progressive && c.comps <= 4) {
        EXPECT_LE(sizes[1], sizes[0]) << "the optimized file is never larger";
    }
}

// Realistic sizes: the optimization pass pays off for every script, and the
// files stay readable without warnings.
TEST(EncodeOracleSize, OptimizedSmallerForEveryScript) {
    const Case cases[] = {
        {"rgb420", VrJCS_RGB, 3, 160, 120, B, 75, {}, {}, 0, 2},
        {"prog_rgb420", VrJCS_RGB, 3, 160, 120, P, 75, {}, {}, 0, 2},
        {"prog_gray", VrJCS_Gray, 1, 160, 120, P, 90, {}, {}, 0, 2},
        {"prog_cmyk_rst", VrJCS_CMYK, 4, 160, 120, P, 75, {}, {}, 9, 2},
        {"unknown5", VrJCS_Unknown, 5, 160, 120, E, 75, {}, {}, 0, 2},
    };
    for (const Case& c : cases) {
        const oracle::Image img = oracle::synth(c.width, c.height, c.comps, 4);
        const Encoded plain = run(c, img, false), opt = run(c, img, true);
        EXPECT_LT(opt.image.size(), plain.image.size()) << c.name;
        if (c.comps <= 4) {
            EXPECT_EQ(oracle::read_coefficients(opt.image).warnings, 0) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, EncodeOracle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
