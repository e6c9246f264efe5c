// transform: the vrjpeg transform command: lossless recompression, rotation,
// mirrors, transposition, crop and gray on the quantized coefficients.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "input_file.h"
#include "output_file.h"
#include "tool.h"
#include "vrjstreams.h"

namespace tool {

namespace {

unsigned long number(const std::string& opt, const std::string& text, unsigned long hi) {
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || errno || *end ||
        v > hi)
        throw UsageProblem(opt + " wants a whole number from 0 to " + std::to_string(hi) +
                           ", not '" + text + "'");
    return v;
}

// WxH+X+Y, the offsets optional.
void parseCrop(const std::string& text, TransformSettings* s) {
    const std::string opt = "--crop";
    const std::size_t x = text.find_first_of("xX");
    const std::size_t plus = text.find('+');
    if (x == std::string::npos || (plus != std::string::npos && plus < x))
        throw UsageProblem(opt + " wants WxH+X+Y, not '" + text + "'");
    const std::size_t plus2 = plus == std::string::npos ? plus : text.find('+', plus + 1);
    if (plus != std::string::npos && plus2 == std::string::npos)
        throw UsageProblem(opt + " wants WxH+X+Y, not '" + text + "'");
    s->cropW = number(opt, text.substr(0, x), 65535);
    s->cropH =
        number(opt, text.substr(x + 1, plus == std::string::npos ? plus : plus - x - 1), 65535);
    if (plus != std::string::npos) {
        s->cropX = number(opt, text.substr(plus + 1, plus2 - plus - 1), 65535);
        s->cropY = number(opt, text.substr(plus2 + 1), 65535);
    }
    if (s->cropW == 0 || s->cropH == 0) throw UsageProblem(opt + " wants a region of 1x1 or more");
    s->crop = true;
}

// The compressor's colour space for the transformer's output: it picks the
// scan script and the Huffman table of each component.
VrJColorSpace compressorSpace(VrJColorSpace space, int comps) {
    if (space == VrJCS_YCbCr && comps == 3) return VrJCS_YCbCr;
    if (space == VrJCS_Gray && comps == 1) return VrJCS_Gray;
    if ((space == VrJCS_CMYK || space == VrJCS_YCCK) && comps == 4) return space;
    return VrJCS_Unknown;
}

bool startsWith(const VrJSegment& seg, int marker, const char* id, std::size_t n) {
    return seg.Marker == marker && seg.Length >= n && std::memcmp(seg.Data, id, n) == 0;
}

// Sets the orientation tag of an EXIF APP1 payload's IFD0 to 1 (upright);
// false when the payload has none. Every offset is checked against the size.
bool resetOrientation(std::vector<unsigned char>& payload) {
    if (payload.size() < 6 + 8 || std::memcmp(payload.data(), "Exif\0\0", 6) != 0) return false;
    unsigned char* t = payload.data() + 6;
    const std::size_t n = payload.size() - 6;
    bool little;
    if (t[0] == 'I' && t[1] == 'I')
        little = true;
    else if (t[0] == 'M' && t[1] == 'M')
        little = false;
    else
        return false;
    auto u16 = [&](std::size_t o) -> unsigned {
        return little ? t[o] | t[o + 1] << 8 : t[o] << 8 | t[o + 1];
    };
    auto u32 = [&](std::size_t o) -> std::uint32_t {
        return little ? u16(o) | static_cast<std::uint32_t>(u16(o + 2)) << 16
                      : static_cast<std::uint32_t>(u16(o)) << 16 | u16(o + 2);
    };
    if (u16(2) != 42) return false;
    const std::uint32_t ifd = u32(4);
    if (ifd > n - 2) return false;
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t e = ifd + 2 + 12 * static_cast<std::size_t>(i);
        if (e + 12 > n) return false;
        // SHORT, count 1: the value sits in the first two bytes of the field.
        if (u16(e) == 0x0112 && u16(e + 2) == 3 && u32(e + 4) == 1) {
            t[e + 8] = little ? 1 : 0;
            t[e + 9] = little ? 0 : 1;
            return true;
        }
    }
    return false;
}

// What the output carries before its tables. All: every APPn and COM
// segment as the source has it, the EXIF orientation set upright once the
// image has been turned or mirrored. Comments and none keep the COM
// segments or nothing, but always what tells how to read the components:
// a JFIF segment (the density, no thumbnail) and the Adobe segment.
VrJSegmentList outputSegments(const VrJDInfoHeader& h, TransformSettings::Copy copy,
                              bool reoriented, bool gray, bool* reset) {
    VrJSegmentList list;
    *reset = false;
    if (copy == TransformSettings::Copy::All) {
        for (int i = 0; i < h.SegmentCount(); ++i) {
            const VrJSegment seg = h.Segment(i);
            if (reoriented && startsWith(seg, 0xE1, "Exif\0\0", 6)) {
                std::vector<unsigned char> p(seg.Data, seg.Data + seg.Length);
                if (resetOrientation(p)) {
                    *reset = true;
                    list.Add(seg.Marker, p.data(), p.size());
                    continue;
                }
            }
            list.Add(seg.Marker, seg.Data, seg.Length);
        }
        return list;
    }
    if (h.IsJFIF()) {
        const unsigned units = h.ResUnits() == VrJDInfoHeader::RU_DotsPerInch ? 1
                               : h.ResUnits() == VrJDInfoHeader::RU_DotsPerCm ? 2
                                                                              : 0;
        const unsigned char jfif[14] = {'J',
                                        'F',
                                        'I',
                                        'F',
                                        0,
                                        1,
                                        1,
                                        static_cast<unsigned char>(units),
                                        static_cast<unsigned char>(h.ResX() >> 8),
                                        static_cast<unsigned char>(h.ResX()),
                                        static_cast<unsigned char>(h.ResY() >> 8),
                                        static_cast<unsigned char>(h.ResY()),
                                        0,
                                        0};
        list.Add(0xE0, jfif, sizeof jfif);
    }
    bool adobe = gray;  // a gray image needs none
    for (int i = 0; i < h.SegmentCount(); ++i) {
        const VrJSegment seg = h.Segment(i);
        if (!adobe && startsWith(seg, 0xEE, "Adobe", 5)) {
            list.Add(seg.Marker, seg.Data, seg.Length);
            adobe = true;
        } else if (seg.Marker == 0xFE && copy == TransformSettings::Copy::Comments) {
            list.Add(seg.Marker, seg.Data, seg.Length);
        }
    }
    return list;
}

// Bytes to the output file; failures name it.
class FileSink : public VrJOStream {
public:
    FileSink(std::FILE* f, const std::string& name) : m_file(f), m_name(name) {}

protected:
    long do_write(const unsigned char* data, unsigned long count) override {
        if (count && std::fwrite(data, 1, count, m_file) != count)
            throw Error(m_name + ": " + std::strerror(errno));
        return static_cast<long>(count);
    }
    void do_flush() override {}
    void do_copy(VrJOStream*) const override {
        throw Error(m_name + ": cannot read the output back");
    }

private:
    std::FILE* m_file;
    std::string m_name;
};

// Orientations that swap width and height.
// The orientations whose first output band needs the source's last rows.
bool holdsWholeImage(VrJTransformer::Orientation o) {
    return o != VrJTransformer::None && o != VrJTransformer::FlipHorizontal;
}

// What the whole image's coefficients take: every component's blocks, 128
// bytes each (an upper bound of the held region).
std::uint64_t heldBytes(const VrJDInfoHeader& h) {
    int hmax = 1, vmax = 1;
    for (int i = 0; i < h.ComponentNumber(); ++i) {
        hmax = std::max(hmax, h.CompInfo(i).H);
        vmax = std::max(vmax, h.CompInfo(i).V);
    }
    std::uint64_t bytes = 0;
    for (int i = 0; i < h.ComponentNumber(); ++i) {
        const std::uint64_t w = (std::uint64_t(h.Width()) * h.CompInfo(i).H + hmax - 1) / hmax;
        const std::uint64_t ht = (std::uint64_t(h.Height()) * h.CompInfo(i).V + vmax - 1) / vmax;
        bytes += ((w + 7) / 8) * ((ht + 7) / 8) * 128;
    }
    return bytes;
}

bool turns(VrJTransformer::Orientation o) {
    return o == VrJTransformer::Rotate90 || o == VrJTransformer::Rotate270 ||
           o == VrJTransformer::Transpose || o == VrJTransformer::Transverse;
}

}  // namespace

void setTransformOption(TransformSettings* s, const std::string& name, const std::string& value) {
    auto orient = [&](VrJTransformer::Orientation o) {
        s->orientation = VrJTransformer::Compose(s->orientation, o);
    };
    if (name == "rotate") {
        if (value == "90")
            orient(VrJTransformer::Rotate90);
        else if (value == "180")
            orient(VrJTransformer::Rotate180);
        else if (value == "270")
            orient(VrJTransformer::Rotate270);
        else
            throw UsageProblem("--rotate wants 90, 180 or 270, not '" + value + "'");
    } else if (name == "flip") {
        if (value == "horizontal")
            orient(VrJTransformer::FlipHorizontal);
        else if (value == "vertical")
            orient(VrJTransformer::FlipVertical);
        else
            throw UsageProblem("--flip wants horizontal or vertical, not '" + value + "'");
    } else if (name == "transpose") {
        orient(VrJTransformer::Transpose);
    } else if (name == "transverse") {
        orient(VrJTransformer::Transverse);
    } else if (name == "crop") {
        parseCrop(value, s);
    } else if (name == "copy") {
        if (value == "none")
            s->copy = TransformSettings::Copy::None;
        else if (value == "comments")
            s->copy = TransformSettings::Copy::Comments;
        else if (value == "all")
            s->copy = TransformSettings::Copy::All;
        else
            throw UsageProblem("--copy wants none, comments or all, not '" + value + "'");
    }
}

int runTransform(const TransformSettings& s, InputFile& in, OutputFile& out, bool verbose,
                 bool progress, void (*warn)(const std::string&)) {
    in.readHead();
    if (!in.isJpeg()) throw Error(in.name() + ": not a JPEG file (no SOI marker at its start)");
    const std::string& name = in.name();

    // Optimal tables come from a first pass over the bands, so that one band
    // is held: a transformer that streams reads the file again for the second.
    std::unique_ptr<VrJIStream> stream, again;
    std::unique_ptr<VrJDecompressor> dec, second;
    std::unique_ptr<VrJTransformer> tr;
    VrJDecompressor::InpParams inParams;
    inParams.MaxScans = s.maxScans;
    inParams.Tolerant = s.tolerant ? 1 : 0;
    inParams.KeepSegments = 1;
    inParams.Threads = s.threads;
    VrJTransformer::Params tp;
    tp.Transform = s.orientation;
    tp.Grayscale = s.grayscale ? 1 : 0;
    tp.Crop = s.crop ? 1 : 0;
    tp.CropX = s.cropX;
    tp.CropY = s.cropY;
    tp.CropWidth = s.cropW;
    tp.CropHeight = s.cropH;
    try {
        stream = std::make_unique<VrJFileIStream>(in.seekableCopy());
        again.reset(stream->Clone());
        dec = std::make_unique<VrJDecompressor>(stream.get(), inParams, 1);
        const VrJDInfoHeader& h = dec->GetInfoHeader();
        if (s.grayscale && h.ComponentNumber() > 1 && h.ColorSpace() != VrJCS_YCbCr)
            throw Error(name + ": --grayscale needs a YCbCr or gray image");
        const bool turned = turns(s.orientation);
        const unsigned long w = turned ? h.Height() : h.Width();
        const unsigned long ht = turned ? h.Width() : h.Height();
        if (s.crop && (s.cropX + s.cropW > w || s.cropY + s.cropH > ht))
            throw Error(name + ": the crop region lies outside the " +
                        (turned ? "turned image, " : "image, ") + std::to_string(w) + "x" +
                        std::to_string(ht));
        if (s.maxMemoryMb != 0 && holdsWholeImage(s.orientation)) {
            const std::uint64_t need = heldBytes(h);
            if (need > std::uint64_t(s.maxMemoryMb) << 20)
                throw Error(name + ": the transform would hold " +
                            std::to_string((need + (1u << 20) - 1) >> 20) +
                            " MB of coefficients, more than --max-memory " +
                            std::to_string(s.maxMemoryMb));
        }
        try {
            tr = std::make_unique<VrJTransformer>(dec.get(), tp);
        } catch (const VrJExcept_BadParams&) {
            // What is left once the partial MCUs of the mirrored axes are dropped.
            throw Error(name + ": nothing is left of the image" +
                        (s.crop ? " or of the crop region" : "") +
                        " once the partial MCUs on the mirrored axes are dropped");
        }
    } catch (...) {
        rethrowNamed(name);
    }
    if (s.perfect && tr->DropsEdges())
        throw Error(name +
                    ": the transform is not perfect: the image is not a whole number "
                    "of MCUs on a mirrored axis");

    const int comps = tr->ComponentNumber();
    VrJCompressor::OutputParams params{};
    params.Precision = 8;
    params.Width = tr->Width();
    params.Height = tr->Height();
    params.ComponentNumber = comps;
    params.ColorSpace = compressorSpace(tr->ColorSpace(), comps);
    bool wide = false;
    int maxH = 1;
    VrJCompInfo info[8];
    for (int i = 0; i < comps; ++i) {
        info[i] = tr->CompInfo(i);
        maxH = std::max(maxH, info[i].H);
        const VrJQuantTbl* q = tr->QuantTables()[info[i].Tq];
        if (q->GetPrecision() == 16) wide = true;
    }
    params.CompType = s.progressive ? VrJCT_Progressive : wide ? VrJCT_Extended : VrJCT_Baseline;
    params.HuffmanCoding = 1;
    // Progressive files always get their own tables: the fixed ones fit no image.
    params.OptimizeTables = s.optimize || s.progressive ? 1 : 0;
    // As jpegtran: N restart rows are N times the MCUs across the image.
    unsigned long restart = s.restart;
    if (!s.restartInMcus) restart *= (tr->Width() + 8ul * maxH - 1) / (8ul * maxH);
    params.RestartInterval = static_cast<unsigned short>(std::min(restart, 65535ul));

    bool reset = false;
    const VrJSegmentList segments = outputSegments(
        dec->GetInfoHeader(), s.copy, s.orientation != VrJTransformer::None, comps == 1, &reset);
    std::FILE* f = out.open();
    {
        FileSink sink(f, out.name());
        ProgressBar bar(progress);
        const unsigned long bands = tr->BandCount();
        try {
            VrJCompressor enc(&sink, params, info, tr->QuantTables(), nullptr, 1, 1, segments);
            enc.SetThreads(s.threads);
            enc.SetScanSearch(s.smallest ? 1 : 0);
            const int passes = enc.CoefficientPasses();
            for (int pass = 0; pass < passes; ++pass) {
                if (pass == 1) {
                    try {
                        if (!tr->HoldsWholeImage())
                            second = std::make_unique<VrJDecompressor>(again.get(), inParams, 1);
                        tr->Restart(second.get());
                    } catch (...) {
                        rethrowNamed(name);
                    }
                }
                for (unsigned long b = 0; b < bands; ++b) {
                    bar.update(pass + 1 < passes ? "counting" : "transforming", b, bands);
                    const VrJCoefBand* band = nullptr;
                    try {
                        band = &tr->GetNextCoefficientBand();
                    } catch (...) {
                        rethrowNamed(name);
                    }
                    enc.PutNextCoefficientBand(*band);
                }
            }
            sink.Flush();
        } catch (...) {
            rethrowNamed(out.name());
        }
        bar.clear();
    }
    out.commit();
    if (verbose)
        std::fprintf(stderr, "vrjpeg: %s: %lu x %lu, %d components%s%s\n", out.name().c_str(),
                     tr->Width(), tr->Height(), comps,
                     tr->DropsEdges() ? ", partial edge MCUs dropped" : "",
                     reset ? ", EXIF orientation set to 1" : "");
    // A damaged input, decoded as far as it goes: one line and exit status 2, as decode.
    const int problems = dec->ProblemCount();
    if (problems == 0) return 0;
    const char* first = dec->FirstProblem();
    warn(name + ": damaged or incomplete (" + (first ? first : "damaged data") +
         (problems > 1 ? "; " + std::to_string(problems) + " problems" : std::string()) +
         "); what is missing is gray");
    return 2;
}

}  // namespace tool
