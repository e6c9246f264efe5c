// transform: the vrjpeg transform command: lossless recompression, rotation,
// mirrors, transposition, crop and gray on the quantized coefficients.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "imageio.h"
#include "tool.h"
#include "vrjstreams.h"

namespace tool {

namespace {

struct TransformSettings {
    bool optimize = false;
    bool progressive = false;
    bool grayscale = false;
    bool perfect = false;
    unsigned restart = 0;
    int maxScans = 100;  // as decode
    enum class Copy { None, Comments, All } copy = Copy::All;
    VrJTransformer::Orientation orientation = VrJTransformer::None;
    bool crop = false;
    unsigned long cropW = 0, cropH = 0, cropX = 0, cropY = 0;
    std::vector<std::string> args;
};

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

// The option a command-line word names: itself, or the one option it is a
// prefix of; a spelling of its own (British, or without the dash) names the
// same option.
std::string fullName(const std::string& name, const std::string& word) {
    static const char* const kNames[][2] = {{"optimize", "optimize"},
                                            {"optimise", "optimize"},
                                            {"progressive", "progressive"},
                                            {"grayscale", "grayscale"},
                                            {"greyscale", "grayscale"},
                                            {"perfect", "perfect"},
                                            {"restart", "restart"},
                                            {"max-scans", "max-scans"},
                                            {"maxscans", "max-scans"},
                                            {"rotate", "rotate"},
                                            {"flip", "flip"},
                                            {"transpose", "transpose"},
                                            {"transverse", "transverse"},
                                            {"crop", "crop"},
                                            {"copy", "copy"},
                                            {"help", "help"}};
    std::string found;
    for (const auto& n : kNames) {
        const std::string spelling = n[0];
        if (spelling == name) return n[1];
        if (name.empty() || spelling.compare(0, name.size(), name) != 0) continue;
        if (!found.empty() && found != n[1]) throw UsageProblem("option " + word + " is ambiguous");
        found = n[1];
    }
    return found.empty() ? name : found;
}

TransformSettings parseTransform(const std::vector<std::string>& words) {
    TransformSettings s;
    bool optionsDone = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string w = words[i];
        if (optionsDone || w == "-" || w.size() < 2 || w[0] != '-') {
            s.args.push_back(w);
            continue;
        }
        if (w == "--") {
            optionsDone = true;
            continue;
        }
        // --name, -name and --name=value; a name may be cut to a unique
        // prefix, as jpegtran's (-rot 90, -opt).
        std::string name = w.substr(w[1] == '-' ? 2 : 1);
        std::string value;
        bool hasValue = false;
        const std::size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        name = fullName(name, w);
        auto take = [&]() -> std::string {
            if (hasValue) return value;
            if (i + 1 >= words.size()) throw UsageProblem("--" + name + " needs a value");
            return words[++i];
        };
        auto orient = [&](VrJTransformer::Orientation o) {
            s.orientation = VrJTransformer::Compose(s.orientation, o);
        };
        if (name == "optimize") {
            s.optimize = true;
        } else if (name == "progressive") {
            s.progressive = true;
        } else if (name == "grayscale") {
            s.grayscale = true;
        } else if (name == "perfect") {
            s.perfect = true;
        } else if (name == "restart") {
            s.restart = static_cast<unsigned>(number("--restart", take(), 65535));
        } else if (name == "max-scans") {
            s.maxScans = static_cast<int>(number("--max-scans", take(), INT_MAX));
        } else if (name == "rotate") {
            const std::string v = take();
            if (v == "90")
                orient(VrJTransformer::Rotate90);
            else if (v == "180")
                orient(VrJTransformer::Rotate180);
            else if (v == "270")
                orient(VrJTransformer::Rotate270);
            else
                throw UsageProblem("--rotate wants 90, 180 or 270, not '" + v + "'");
        } else if (name == "flip") {
            const std::string v = take();
            if (v == "horizontal")
                orient(VrJTransformer::FlipHorizontal);
            else if (v == "vertical")
                orient(VrJTransformer::FlipVertical);
            else
                throw UsageProblem("--flip wants horizontal or vertical, not '" + v + "'");
        } else if (name == "transpose") {
            orient(VrJTransformer::Transpose);
        } else if (name == "transverse") {
            orient(VrJTransformer::Transverse);
        } else if (name == "crop") {
            parseCrop(take(), &s);
        } else if (name == "copy") {
            const std::string v = take();
            if (v == "none")
                s.copy = TransformSettings::Copy::None;
            else if (v == "comments")
                s.copy = TransformSettings::Copy::Comments;
            else if (v == "all")
                s.copy = TransformSettings::Copy::All;
            else
                throw UsageProblem("--copy wants none, comments or all, not '" + v + "'");
        } else if (name == "help" || name == "h") {
            throw UsageProblem("");
        } else {
            throw UsageProblem("unknown option " + w + " for transform");
        }
        if (hasValue && (name == "optimize" || name == "progressive" || name == "grayscale" ||
                         name == "perfect" || name == "transpose" || name == "transverse"))
            throw UsageProblem("--" + name + " takes no value");
    }
    if (s.args.size() != 2)
        throw UsageProblem("transform takes 2 files, got " + std::to_string(s.args.size()));
    return s;
}

// The output in progress: a temporary file beside OUT, renamed over it once
// complete; "-" is standard output.
class Output {
public:
    explicit Output(const std::string& path) : m_path(path) {
        if (path == "-") {
            m_fd = STDOUT_FILENO;
            return;
        }
        const std::size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string temp = dir + "." + base + ".vrjpeg-XXXXXX";
        std::vector<char> name(temp.begin(), temp.end());
        name.push_back('\0');
        m_fd = ::mkstemp(name.data());
        if (m_fd < 0) throw std::system_error(errno, std::generic_category(), path);
        m_temp = name.data();
        const mode_t mask = ::umask(0);
        ::umask(mask);
        (void)::fchmod(m_fd, 0666 & ~mask);
    }
    ~Output() {
        if (!m_temp.empty()) {
            ::close(m_fd);
            ::unlink(m_temp.c_str());
        }
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    int fd() const { return m_fd; }
    void commit() {
        if (m_temp.empty()) return;
        if (::close(m_fd) != 0) throw std::system_error(errno, std::generic_category(), m_path);
        if (::rename(m_temp.c_str(), m_path.c_str()) != 0) {
            const int e = errno;
            ::unlink(m_temp.c_str());
            m_temp.clear();
            throw std::system_error(e, std::generic_category(), m_path);
        }
        m_temp.clear();
    }

private:
    std::string m_path;
    std::string m_temp;
    int m_fd = -1;
};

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

}  // namespace

int runTransform(const std::vector<std::string>& words, bool verbose) {
    const TransformSettings s = parseTransform(words);
    const std::string& inPath = s.args[0];
    const std::string& outPath = s.args[1];

    std::vector<unsigned char> stdinData;
    std::unique_ptr<VrJIStream> stream;
    if (inPath == "-") {
        unsigned char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
            stdinData.insert(stdinData.end(), buf, buf + n);
        if (std::ferror(stdin))
            throw std::system_error(errno, std::generic_category(), "standard input");
        stream = std::make_unique<VrJMemIStream>(stdinData.data(), stdinData.size());
    } else {
        stream = std::make_unique<VrJFileIStream>(inPath.c_str());
    }

    // Optimal tables come from a first pass over the bands, so that one band
    // is held: a transformer that streams reads the file again for the second.
    std::unique_ptr<VrJIStream> again(stream->Clone());
    std::unique_ptr<VrJDecompressor> second;
    VrJDecompressor::InpParams inParams;
    inParams.MaxScans = s.maxScans;
    inParams.KeepSegments = 1;
    VrJDecompressor dec(stream.get(), inParams, 1);
    VrJTransformer::Params tp;
    tp.Transform = s.orientation;
    tp.Grayscale = s.grayscale ? 1 : 0;
    tp.Crop = s.crop ? 1 : 0;
    tp.CropX = s.cropX;
    tp.CropY = s.cropY;
    tp.CropWidth = s.cropW;
    tp.CropHeight = s.cropH;
    const VrJDInfoHeader& h = dec.GetInfoHeader();
    if (s.grayscale && h.ComponentNumber() > 1 && h.ColorSpace() != VrJCS_YCbCr)
        throw Error(inPath + ": --grayscale needs a YCbCr or gray image");
    const VrJTransformer::Orientation o = s.orientation;
    const bool turned = o == VrJTransformer::Rotate90 || o == VrJTransformer::Rotate270 ||
                        o == VrJTransformer::Transpose || o == VrJTransformer::Transverse;
    const unsigned long w = turned ? h.Height() : h.Width();
    const unsigned long ht = turned ? h.Width() : h.Height();
    if (s.crop && (s.cropX + s.cropW > w || s.cropY + s.cropH > ht))
        throw Error(inPath + ": the crop region lies outside the " +
                    (turned ? "turned image, " : "image, ") + std::to_string(w) + "x" +
                    std::to_string(ht));
    std::unique_ptr<VrJTransformer> tr;
    try {
        tr = std::make_unique<VrJTransformer>(&dec, tp);
    } catch (const VrJExcept_BadParams&) {
        // What is left once the partial MCUs of the mirrored axes are dropped.
        throw Error(inPath + ": nothing is left of the image" +
                    (s.crop ? " or of the crop region" : "") +
                    " once the partial MCUs on the mirrored axes are dropped");
    }
    if (s.perfect && tr->DropsEdges())
        throw Error(inPath +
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
    for (int slot = 0; slot < 4; ++slot)
        if (tr->QuantTables()[slot] && tr->QuantTables()[slot]->GetPrecision() == 16) wide = true;
    params.CompType = s.progressive ? VrJCT_Progressive : wide ? VrJCT_Extended : VrJCT_Baseline;
    params.HuffmanCoding = 1;
    // Progressive files always get their own tables: the fixed ones fit no image.
    params.OptimizeTables = s.optimize || s.progressive ? 1 : 0;
    params.RestartInterval = static_cast<unsigned short>(s.restart);
    VrJCompInfo info[8];
    for (int i = 0; i < comps; ++i) info[i] = tr->CompInfo(i);

    Output out(outPath);
    bool reset = false;
    {
        VrJFileOStream sink(out.fd(), false);
        const VrJSegmentList segments =
            outputSegments(h, s.copy, o != VrJTransformer::None, comps == 1, &reset);
        VrJCompressor enc(&sink, params, info, tr->QuantTables(), nullptr, 1, 1, segments);
        const unsigned long bands = tr->BandCount();
        for (int pass = 0; pass < enc.CoefficientPasses(); ++pass) {
            if (pass == 1) {
                if (!tr->HoldsWholeImage())
                    second = std::make_unique<VrJDecompressor>(again.get(), inParams, 1);
                tr->Restart(second.get());
            }
            for (unsigned long b = 0; b < bands; ++b)
                enc.PutNextCoefficientBand(tr->GetNextCoefficientBand());
        }
    }
    out.commit();
    if (verbose)
        std::fprintf(stderr, "vrjpeg: %s: %lu x %lu, %d components%s%s\n", outPath.c_str(),
                     tr->Width(), tr->Height(), comps,
                     tr->DropsEdges() ? ", partial edge MCUs dropped" : "",
                     reset ? ", EXIF orientation set to 1" : "");
    return 0;
}

}  // namespace tool
