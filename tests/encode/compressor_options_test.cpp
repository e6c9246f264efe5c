// The compressor's Options constructor: the same bytes as each positional
// form it stands for, its own settings, and the null-stream refusal of every form.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oracle/oracle.h"
#include "support/jpeg_builder.h"
#include "support/output_params.h"

namespace {

using Options = VrJCompressor::Options;
using Make = std::function<VrJCompressor*(VrJOStream*)>;

// One component gives a gray image, other counts RGB. Neither 37 nor 21 is a multiple of 8 (4 * 8
// + 5 and 2 * 8 + 5), so blocks on the right and bottom edges are only partly covered by the
// image.
VrJCompressor::OutputParams params_of(int comps, VrJCompressionType type, int optimize) {
    return vrjtest::output_params(37, 21, comps, comps == 1 ? VrJCS_Gray : VrJCS_RGB, type,
                                  optimize, 2);
}

// The bytes a compressor writes for the synthetic image.
Bytes run(const VrJCompressor::OutputParams& p, const Make& make) {
    // Equal p gives the same image, so two runs can differ only through the compressor that make
    // builds.
    const oracle::Image img =
        oracle::synth(static_cast<int>(p.Width), static_cast<int>(p.Height), p.ComponentNumber, 9);
    VrJVectorOStream out;
    // make gets the stream before any row is sent, so it may write a prefix of its own. The raw
    // pointer it returns is owned here.
    std::unique_ptr<VrJCompressor> c(make(&out));
    for (int y = 0; y < img.height; ++y)
        c->PutNextImageRow(img.pixels.data() + static_cast<std::size_t>(y) * img.width * img.comps);
    // The bytes are taken while the compressor still exists, so the last row must have completed
    // the file. Anything its destructor wrote would not be in the result.
    out.Flush();
    return out.Data();
}

// One XMP block and one comment segment. sizeof counts the closing NUL of the literal, so 1 is
// taken off and 12 bytes go in.
VrJSegmentList segments() {
    VrJSegmentList list;
    const unsigned char xmp[] = "<x:xmpmeta/>";
    list.AddXmp(xmp, sizeof(xmp) - 1);
    list.Add(0xFE, reinterpret_cast<const unsigned char*>("made here"), 9);
    return list;
}

// Two ways to build a compressor that must write the same bytes. The name only labels a failure.
struct Case {
    std::string name;
    Make positional;
    Options options;
};

// A host that passes its own header writes SOI and the tables first.
Make with_host_tables(const VrJCInfoHeader& host, Make make) {
    // host is held by reference and must outlive the returned function; make is held by copy. The
    // write comes first because the compressor is then built without SOI and has to continue a
    // stream that already begins with it.
    return [&host, make](VrJOStream* s) {
        host.WriteToStream(s, 0, 0, 0);
        return make(s);
    };
}

TEST(CompressorOptions, TheSameBytesAsEachPositionalForm) {
    // Static, so the [=] lambdas below name this very object and the list after it. An automatic
    // variable would be copied into each closure, and &host would then point into that copy.
    static const VrJCInfoHeader host(1, 60, VrJCInfoHeader::RU_Unknown, 0, 0);
    static const VrJSegmentList list = segments();
    std::vector<Case> cases;
    // Six forms for each banner value, 12 cases in all. banner is captured by value because the
    // lambdas run after this loop has ended.
    for (int banner = 0; banner < 2; ++banner) {
        const std::string b = banner ? "_banner" : "";
        Options quality;
        quality.Quality = 83;
        // This positional form takes no density arguments, so its Options equivalent turns the
        // JFIF header off.
        quality.Jfif = 0;
        quality.Banner = banner;
        cases.push_back({"quality" + b,
                         [=](VrJOStream* s) {
                             return new VrJCompressor(s, params_of(3, VrJCT_Baseline, 0), 83,
                                                      nullptr, banner);
                         },
                         quality});
        // Copied from quality, so 83 and the banner setting carry over, and only the JFIF fields
        // change.
        Options jfif = quality;
        jfif.Jfif = 1;
        jfif.Units = VrJCInfoHeader::RU_DotsPerInch;
        jfif.XDensity = 300;
        jfif.YDensity = 240;
        cases.push_back({"jfif" + b,
                         [=](VrJOStream* s) {
                             return new VrJCompressor(s, params_of(3, VrJCT_Baseline, 0), 83,
                                                      VrJCInfoHeader::RU_DotsPerInch, 300, 240,
                                                      nullptr, banner);
                         },
                         jfif});
        // Starts from fresh Options, not from quality: the tables come from host, so no quality is
        // set. WithSOI is 0 because with_host_tables has already written SOI, and a second one
        // would follow otherwise. The 0 before banner in the positional call says the same.
        Options hosted;
        hosted.Header = &host;
        hosted.WithSOI = 0;
        hosted.Banner = banner;
        cases.push_back({"host_header" + b,
                         with_host_tables(host,
                                          [=](VrJOStream* s) {
                                              return new VrJCompressor(
                                                  s, params_of(3, VrJCT_Baseline, 0), &host,
                                                  nullptr, 0, banner);
                                          }),
                         hosted});
        Options qualitySegs = quality;
        qualitySegs.Segments = &list;
        cases.push_back({"quality_segments" + b,
                         [=](VrJOStream* s) {
                             return new VrJCompressor(s, params_of(3, VrJCT_Baseline, 0), 83,
                                                      nullptr, banner, list);
                         },
                         qualitySegs});
        Options jfifSegs = jfif;
        jfifSegs.Segments = &list;
        cases.push_back({"jfif_segments" + b,
                         [=](VrJOStream* s) {
                             return new VrJCompressor(s, params_of(3, VrJCT_Baseline, 0), 83,
                                                      VrJCInfoHeader::RU_DotsPerInch, 300, 240,
                                                      nullptr, banner, list);
                         },
                         jfifSegs});
        Options hostedSegs = hosted;
        hostedSegs.Segments = &list;
        cases.push_back({"host_header_segments" + b,
                         with_host_tables(host,
                                          [=](VrJOStream* s) {
                                              return new VrJCompressor(
                                                  s, params_of(3, VrJCT_Baseline, 0), &host,
                                                  nullptr, 0, banner, list);
                                          }),
                         hostedSegs});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes want = run(params_of(3, VrJCT_Baseline, 0), c.positional);
        const Options o = c.options;
        // The closure keeps its own Options, but the Header and Segments pointers in it still
        // refer to the static host and list.
        Make viaOptions = [o](VrJOStream* s) {
            return new VrJCompressor(s, params_of(3, VrJCT_Baseline, 0), o);
        };
        // Only the host-header cases need the prefix. Without it their output would lack the SOI
        // and tables that the positional run has, and the bytes would differ.
        if (o.Header) viaOptions = with_host_tables(host, viaOptions);
        const Bytes got = run(params_of(3, VrJCT_Baseline, 0), viaOptions);
        EXPECT_EQ(got, want);
        // Equal bytes could still be equally broken, so the file is also decoded and must give no
        // warnings.
        const oracle::Decoded d = oracle::decode(got);
        EXPECT_EQ(d.img.width, 37);
        EXPECT_EQ(d.warnings, 0);
    }
}

// Threads and accurate encoding in Options are the setters' settings.
TEST(CompressorOptions, ThreadsAndAccurateEncodingAsTheSetters) {
    for (int comps : {1, 3}) {
        for (VrJCompressionType type : {VrJCT_Baseline, VrJCT_Progressive}) {
            const VrJCompressor::OutputParams p = params_of(comps, type, 1);
            // The Jfif, density and banner fields keep their defaults, so the comparison also ties
            // those defaults to aspect ratio 1:1 and no banner in the positional call.
            Options o;
            o.Quality = 90;
            o.Threads = 3;
            o.AccurateEncoding = 1;
            const Bytes want = run(p, [&](VrJOStream* s) {
                auto* c =
                    new VrJCompressor(s, p, 90, VrJCInfoHeader::RU_AspectRatio, 1, 1, nullptr, 0);
                // Both setters run before run() sends the first row, the point at which Options
                // has its values in place too.
                c->SetThreads(3);
                c->SetAccurateEncoding(1);
                return c;
            });
            const Bytes got = run(p, [&](VrJOStream* s) {
                auto* c = new VrJCompressor(s, p, o);
                EXPECT_EQ(c->Threads(), 3);
                EXPECT_EQ(c->AccurateEncoding(), 1);
                return c;
            });
            EXPECT_EQ(got, want) << comps << " components, type " << type;
        }
    }
    VrJVectorOStream out;
    Options bad;
    // A negative thread count has to be refused by the constructor itself, as no row is ever sent.
    bad.Threads = -1;
    EXPECT_THROW(VrJCompressor(&out, params_of(1, VrJCT_Baseline, 0), bad), VrJExcept_BadParams);
}

// Coefficient input through Options: the identity transform's bands give the
// bytes of the positional coefficient form, with and without segments.
TEST(CompressorOptions, CoefficientInputAsThePositionalForm) {
    const Bytes src = run(params_of(3, VrJCT_Baseline, 0), [](VrJOStream* s) {
        return new VrJCompressor(s, params_of(3, VrJCT_Baseline, 0), 75, nullptr, 0);
    });
    static const VrJSegmentList list = segments();
    // The cast gives both elements one type; a bare nullptr beside &list would leave the loop's
    // list type undeducible.
    for (const VrJSegmentList* segs : {static_cast<const VrJSegmentList*>(nullptr), &list}) {
        // Each call builds a new decoder and transformer, since reading the bands uses them up.
        auto transcode = [&](bool viaOptions) {
            VrJMemIStream in(src.data(), src.size());
            VrJDecompressor::InpParams ip;
            VrJDecompressor dec(&in, ip, 1);
            VrJTransformer tr(&dec, VrJTransformer::Params());
            std::vector<VrJCompInfo> comps;
            for (int i = 0; i < tr.ComponentNumber(); ++i) comps.push_back(tr.CompInfo(i));
            VrJCompressor::OutputParams p = params_of(3, VrJCT_Progressive, 1);
            // params_of asked for RGB, but the coefficients are already in the transformer's color
            // space and are passed on without conversion.
            p.ColorSpace = tr.ColorSpace();
            VrJVectorOStream out;
            std::unique_ptr<VrJCompressor> c;
            if (viaOptions) {
                Options o;
                // Taken after the loop that fills comps, because push_back may move the array.
                o.CoefComps = comps.data();
                o.CoefTables = tr.QuantTables();
                o.Segments = segs;
                c.reset(new VrJCompressor(&out, p, o));
            } else if (segs) {
                c.reset(new VrJCompressor(&out, p, comps.data(), tr.QuantTables(), nullptr, 1, 0,
                                          *segs));
            } else {
                c.reset(new VrJCompressor(&out, p, comps.data(), tr.QuantTables(), nullptr, 1));
            }
            // One band is put for each band read, in order, so the whole image passes through
            // before the flush.
            for (unsigned long b = 0; b < tr.CoefficientBandCount(); ++b)
                c->PutNextCoefficientBand(tr.GetNextCoefficientBand());
            out.Flush();
            return out.Data();
        };
        EXPECT_EQ(transcode(true), transcode(false)) << (segs ? "with segments" : "no segments");
    }
}

// Every form refuses a null stream with BadParams, the host-header form with
// segments too (it wrote SOI through the null stream before).
TEST(CompressorOptions, EveryFormRefusesANullStream) {
    const VrJCompressor::OutputParams p = params_of(1, VrJCT_Baseline, 0);
    const VrJCInfoHeader host(1, 60, VrJCInfoHeader::RU_Unknown, 0, 0);
    const VrJSegmentList list = segments();
    Options o;
    EXPECT_THROW(VrJCompressor(nullptr, p, o), VrJExcept_BadParams);
    // The same Options with a host header set, so both the library's header and the host's are
    // tried.
    o.Header = &host;
    EXPECT_THROW(VrJCompressor(nullptr, p, o), VrJExcept_BadParams);
    EXPECT_THROW(VrJCompressor(nullptr, p, &host, nullptr, 1, 0), VrJExcept_BadParams);
    EXPECT_THROW(VrJCompressor(nullptr, p, &host, nullptr, 1, 0, list), VrJExcept_BadParams);
    EXPECT_THROW(VrJCompressor(nullptr, p, 75, nullptr, 0), VrJExcept_BadParams);
    EXPECT_THROW(VrJCompressor(nullptr, p, 75, nullptr, 0, list), VrJExcept_BadParams);
}

}  // namespace
