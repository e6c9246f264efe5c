// transform: the vrjpeg transform command: lossless recompression, rotation,
// mirrors, transposition, crop and gray on the quantized coefficients.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "input_file.h"
#include "metadata_edit.h"
#include "output_file.h"
#include "tool.h"
#include "vrjstreams.h"

namespace tool {

namespace {

// The first character must be a digit because strtoul by itself skips leading blanks and accepts a
// sign. errno is cleared beforehand so that it reports the overflow of this call, and *end catches
// trailing text such as "12px". An empty text is refused, which is how a missing number in a crop
// such as "x480" is found.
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
    // For "640x480+16+8" x is 3, plus is 7 and plus2 is 10, which cuts the text into 640, 480, 16
    // and 8. A '+' before the 'x' is refused here, since the length plus - x - 1 below would wrap
    // around.
    const std::string opt = "--crop";
    const std::size_t x = text.find_first_of("xX");
    const std::size_t plus = text.find('+');
    if (x == std::string::npos || (plus != std::string::npos && plus < x))
        throw UsageProblem(opt + " wants WxH+X+Y, not '" + text + "'");
    // Offsets come as a pair: one '+' without a second is an error. A third '+' ends up in the
    // text of the last number, which number() then refuses.
    const std::size_t plus2 = plus == std::string::npos ? plus : text.find('+', plus + 1);
    if (plus != std::string::npos && plus2 == std::string::npos)
        throw UsageProblem(opt + " wants WxH+X+Y, not '" + text + "'");
    s->cropW = number(opt, text.substr(0, x), 65535);
    // Without offsets plus is npos, which as a length takes the rest of the text.
    s->cropH =
        number(opt, text.substr(x + 1, plus == std::string::npos ? plus : plus - x - 1), 65535);
    if (plus != std::string::npos) {
        s->cropX = number(opt, text.substr(plus + 1, plus2 - plus - 1), 65535);
        s->cropY = number(opt, text.substr(plus2 + 1), 65535);
    }
    if (s->cropW == 0 || s->cropH == 0) throw UsageProblem(opt + " wants a region of 1x1 or more");
    // Set last, so a text that fails to parse does not switch cropping on.
    s->crop = true;
}

// The compressor's colour space for the transformer's output: it picks the
// scan script and the Huffman table of each component.
VrJColorSpace compressorSpace(VrJColorSpace space, int comps) {
    // The component count has to agree with the space; a pair that does not match goes out as
    // unknown. CMYK and YCCK are passed on as they are.
    if (space == VrJCS_YCbCr && comps == 3) return VrJCS_YCbCr;
    if (space == VrJCS_Gray && comps == 1) return VrJCS_Gray;
    if ((space == VrJCS_CMYK || space == VrJCS_YCCK) && comps == 4) return space;
    return VrJCS_Unknown;
}

using Orient = VrJTransformer::Orientation;

// What a viewer does with the stored pixels for each EXIF orientation 1 to 8.
const Orient kExifView[9] = {
    VrJTransformer::None,      VrJTransformer::None,         VrJTransformer::FlipHorizontal,
    VrJTransformer::Rotate180, VrJTransformer::FlipVertical, VrJTransformer::Transpose,
    VrJTransformer::Rotate90,  VrJTransformer::Transverse,   VrJTransformer::Rotate270};

int exifFor(Orient o) {
    for (int v = 1; v <= 8; ++v)
        if (kExifView[v] == o) return v;
    return 1;
}

Orient inverse(Orient o) {
    return o == VrJTransformer::Rotate90    ? VrJTransformer::Rotate270
           : o == VrJTransformer::Rotate270 ? VrJTransformer::Rotate90
                                            : o;  // the others undo themselves
}

// The orientation that shows the pixels turned by t as the old one showed
// the old pixels, turned by t: the viewer's step conjugated by t. A turn
// keeps a turning tag, a mirror swaps 6 and 8, mirrored tags change.
int orientationAfter(int exif, Orient t) {
    return exifFor(
        VrJTransformer::Compose(VrJTransformer::Compose(inverse(t), kExifView[exif]), t));
}

// The length is compared first, so that memcmp does not read past the end of a short segment.
bool startsWith(const VrJSegment& seg, int marker, const char* id, std::size_t n) {
    return seg.Marker == marker && seg.Length >= n && std::memcmp(seg.Data, id, n) == 0;
}

bool isIcc(const VrJSegment& seg) { return startsWith(seg, 0xE2, "ICC_PROFILE", 12); }

// What changes in the output's EXIF block.
struct ExifEdit {
    int orientation = -1;  // the new tag: 1 to 8, 0 to take it out, -1 to leave it
    bool size = false;     // set the image size fields
    unsigned long width = 0, height = 0;
};

// An EXIF APP1 payload, edited; false when nothing changed.
bool editExif(const VrJSegment& seg, const ExifEdit& edit, std::vector<unsigned char>* out) {
    out->assign(seg.Data, seg.Data + seg.Length);
    unsigned char* t = out->data() + 6;
    const std::size_t n = out->size() - 6;
    bool changed = false;
    const int old = exifOrientation(t, n);
    if (edit.orientation >= 0 && old != 0 && old != edit.orientation)
        changed = setExifOrientation(t, n, edit.orientation);
    if (edit.size) changed = setExifImageSize(t, n, edit.width, edit.height) > 0 || changed;
    return changed;
}

// What the output carries before its tables. All: every APPn and COM
// segment as the source has it, but for the edits of the first EXIF block
// (the one viewers read). Icc, comments and none keep the ICC profile, the
// COM segments or nothing, but always what tells how to read the
// components: a JFIF segment (the density, no thumbnail) and the Adobe
// segment. dropIcc leaves the profile out in every case.
VrJSegmentList outputSegments(const VrJDInfoHeader& h, TransformSettings::Copy copy,
                              const ExifEdit& edit, bool gray, bool dropIcc, bool* edited) {
    VrJSegmentList list;
    *edited = false;
    if (copy == TransformSettings::Copy::All) {
        bool firstExif = true;
        for (int i = 0; i < h.SegmentCount(); ++i) {
            const VrJSegment seg = h.Segment(i);
            if (dropIcc && isIcc(seg)) continue;
            if (firstExif && startsWith(seg, 0xE1, "Exif\0\0", 6)) {
                firstExif = false;
                std::vector<unsigned char> p;
                if (editExif(seg, edit, &p)) {
                    *edited = true;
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
        } else if ((seg.Marker == 0xFE && copy == TransformSettings::Copy::Comments) ||
                   (isIcc(seg) && !dropIcc && copy == TransformSettings::Copy::Icc)) {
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
        // A short count is a failure. The stream buffers, so a full disk may show up only later,
        // when OutputFile::commit() flushes.
        if (count && std::fwrite(data, 1, count, m_file) != count)
            throw Error(m_name + ": " + std::strerror(errno));
        return static_cast<long>(count);
    }
    // Nothing to do here: commit() flushes the C stream and reports the failure.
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
    // A horizontal flip moves blocks only within their own row, so each band can be made from the
    // matching rows of the source.
    return o != VrJTransformer::None && o != VrJTransformer::FlipHorizontal;
}

// What the whole image's coefficients take: every component's blocks, 128
// bytes each (an upper bound of the held region).
std::uint64_t heldBytes(const VrJDInfoHeader& h) {
    // A component's size is the image's scaled by its sampling factor over the largest one,
    // rounded up. For 4000x3000 with 2x2 luma and 1x1 chroma that is 500 x 375 blocks and twice
    // 250 x 188, together 36,032,000 bytes.
    int hmax = 1, vmax = 1;
    for (int i = 0; i < h.ComponentNumber(); ++i) {
        hmax = std::max(hmax, h.CompInfo(i).H);
        vmax = std::max(vmax, h.CompInfo(i).V);
    }
    std::uint64_t bytes = 0;
    for (int i = 0; i < h.ComponentNumber(); ++i) {
        // Widened to 64 bits before multiplying, so that large dimensions do not overflow.
        const std::uint64_t w = (std::uint64_t(h.Width()) * h.CompInfo(i).H + hmax - 1) / hmax;
        const std::uint64_t ht = (std::uint64_t(h.Height()) * h.CompInfo(i).V + vmax - 1) / vmax;
        bytes += ((w + 7) / 8) * ((ht + 7) / 8) * 128;
    }
    return bytes;
}

// The orientation tag of the first EXIF block: 1 to 8, 0 without one, -1
// for one that says nothing usable.
int exifTag(const VrJDInfoHeader& h) {
    for (int i = 0; i < h.SegmentCount(); ++i) {
        const VrJSegment seg = h.Segment(i);
        if (startsWith(seg, 0xE1, "Exif\0\0", 6))
            return exifOrientation(seg.Data + 6, seg.Length - 6);
    }
    return 0;
}

// What tells a file that was changed (rewritten in place) from the one read.
struct FileState {
    struct stat st {};
    bool ok = false;
    explicit FileState(int fd) { ok = ::fstat(fd, &st) == 0; }
    bool operator==(const FileState& o) const {
        return ok == o.ok && (!ok || (st.st_ino == o.st.st_ino && st.st_size == o.st.st_size &&
                                      st.st_mtim.tv_sec == o.st.st_mtim.tv_sec &&
                                      st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec &&
                                      st.st_ctim.tv_sec == o.st.st_ctim.tv_sec &&
                                      st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec));
    }
};

// Tells runTransform() when to swap width and height for the crop check. The half turn and the two
// flips keep the dimensions.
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
        else if (value == "icc")
            s->copy = TransformSettings::Copy::Icc;
        else if (value == "all")
            s->copy = TransformSettings::Copy::All;
        else
            throw UsageProblem("--copy wants none, comments, icc or all, not '" + value + "'");
    }
}

int runTransform(const TransformSettings& s, InputFile& in, OutputFile& out, bool verbose,
                 bool progress, void (*warn)(const std::string&)) {
    in.readHead();
    if (in.headSize() == 0) throw Error(in.name() + ": not a JPEG file: the file is empty");
    if (!in.isJpeg()) throw Error(in.name() + ": not a JPEG file (no SOI marker at its start)");
    const std::string& name = in.name();

    // Optimal tables come from a first pass over the bands, so that one band
    // is held: a transformer that streams reads the file again for the second.
    std::unique_ptr<VrJIStream> stream, again;
    std::unique_ptr<VrJDecompressor> dec, second;
    std::unique_ptr<VrJTransformer> tr;
    int tag = 0;  // the source's EXIF orientation, as exifTag says
    Orient orientation = s.orientation;
    VrJDecompressor::InpParams inParams;
    inParams.MaxScans = s.maxScans;
    inParams.Tolerant = s.tolerant ? 1 : 0;
    inParams.KeepSegments = 1;
    inParams.Threads = s.threads;
    VrJTransformer::Params tp;
    tp.Grayscale = s.grayscale ? 1 : 0;
    tp.Crop = s.crop ? 1 : 0;
    tp.CropX = s.cropX;
    tp.CropY = s.cropY;
    tp.CropWidth = s.cropW;
    tp.CropHeight = s.cropH;
    // The second pass reads the file again: it must be the same bytes.
    int fd = -1;
    std::unique_ptr<FileState> before;
    try {
        fd = in.seekableCopy();
        before = std::make_unique<FileState>(fd);
        stream = std::make_unique<VrJFileIStream>(fd);
        again.reset(stream->Clone());
        probeHeader(*stream, name);
        try {
            dec = std::make_unique<VrJDecompressor>(stream.get(), inParams, 1);
        } catch (const VrJExcept_BadScan&) {
            std::unique_ptr<VrJIStream> walk(again->Clone());
            explainScanLimit(*walk, s.maxScans, name);
            throw;
        }
        const VrJDInfoHeader& h = dec->GetInfoHeader();
        if (s.grayscale && h.ComponentNumber() > 1 && h.ColorSpace() != VrJCS_YCbCr)
            throw Error(name + ": --grayscale needs a YCbCr or gray image");
        // --auto-orient: the viewer's step first, then what was asked.
        tag = exifTag(h);
        orientation = s.autoOrient && tag > 1
                          ? VrJTransformer::Compose(kExifView[tag], s.orientation)
                          : s.orientation;
        tp.Transform = orientation;
        const bool turned = turns(orientation);
        const unsigned long w = turned ? h.Height() : h.Width();
        const unsigned long ht = turned ? h.Width() : h.Height();
        if (s.crop && (s.cropX + s.cropW > w || s.cropY + s.cropH > ht))
            throw Error(name + ": the crop region lies outside the " +
                        (turned ? "turned image, " : "image, ") + std::to_string(w) + "x" +
                        std::to_string(ht));
        if (s.maxMemoryMb != 0 && holdsWholeImage(orientation)) {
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

    // The EXIF block goes on describing the output: the orientation shows it
    // as asked (upright once applied; a tag that says nothing usable is taken
    // out after a turn rather than left stale), the size is the new one.
    const VrJDInfoHeader& h = dec->GetInfoHeader();
    ExifEdit edit;
    if (tag == -1 && orientation != VrJTransformer::None)
        edit.orientation = 0;
    else if (s.autoOrient && tag > 1)
        edit.orientation = 1;
    else if (!s.autoOrient && tag > 0 && orientation != VrJTransformer::None)
        edit.orientation = orientationAfter(tag, orientation);
    edit.size = tr->Width() != h.Width() || tr->Height() != h.Height();
    edit.width = tr->Width();
    edit.height = tr->Height();
    // A gray image cannot use a colour profile.
    bool dropIcc = false;
    if (comps == 1 && h.ComponentNumber() > 1 &&
        h.IccProfileStatus() == VrJDInfoHeader::ICC_Complete && h.IccProfileLength() >= 20 &&
        std::memcmp(h.IccProfile() + 16, "GRAY", 4) != 0 &&
        s.copy != TransformSettings::Copy::None && s.copy != TransformSettings::Copy::Comments) {
        dropIcc = true;
        std::string space(reinterpret_cast<const char*>(h.IccProfile()) + 16, 4);
        while (!space.empty() && space.back() == ' ') space.pop_back();
        warn(name + ": its ICC profile describes " + space +
             " samples, not gray ones; not written");
    }
    bool edited = false;
    const VrJSegmentList segments = outputSegments(h, s.copy, edit, comps == 1, dropIcc, &edited);
    const auto changed = [&] { return !(FileState(fd) == *before); };
    int passes = 1;
    unsigned long clamped = 0;
    std::FILE* f = out.open();
    if (!out.notice().empty()) warn(out.notice());
    {
        FileSink sink(f, out.name());
        ProgressBar bar(progress);
        const unsigned long bands = tr->BandCount();
        try {
            VrJCompressor enc(&sink, params, info, tr->QuantTables(), nullptr, 1, 1, segments);
            // The compressor holds 2 x threads + 2 bands: no more of them than
            // the decoder's default limit (48 MiB) holds, so that a small file
            // declaring huge bands does not multiply its memory by the threads.
            std::uint64_t bandBytes = 0;
            for (int i = 0; i < comps; ++i)
                bandBytes += std::uint64_t(info[i].H) * (comps == 1 ? 1 : info[i].V) * 128;
            bandBytes *= (params.Width + 8ul * maxH - 1) / (8ul * maxH);
            const std::uint64_t fit = bandBytes ? (std::uint64_t(48) << 20) / bandBytes : 0;
            int threads = s.threads;
            if (threads > 1 && fit < 2 * std::uint64_t(threads) + 2)
                threads = fit >= 6 ? static_cast<int>((fit - 2) / 2) : 1;
            enc.SetThreads(threads);
            enc.SetScanSearch(s.smallest ? 1 : 0);
            // Every coefficient read is written; what damaged data made out
            // of the output's reach is clamped, and said.
            enc.SetClampCoefficients(s.tolerant ? 1 : 0);
            passes = enc.CoefficientPasses();
            for (int pass = 0; pass < passes; ++pass) {
                if (pass == 1) {
                    if (changed()) throw Error(name + " changed while it was read");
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
                    // Strict: also damage that decodes as if intact is refused.
                    if (!s.tolerant && dec->ProblemCount() > 0) {
                        const char* text = dec->FirstProblem();
                        throw Error(name + ": " + (text ? text : "damaged data") + " (" +
                                    describeProblems(*dec) + ")");
                    }
                    enc.PutNextCoefficientBand(*band);
                }
            }
            clamped = enc.ClampedCoefficients();
            sink.Flush();
            if (passes > 1 && changed()) throw Error(name + " changed while it was read");
        } catch (...) {
            // Other bytes in the second pass break the first pass's counts.
            if (changed()) throw Error(name + " changed while it was read");
            // The output's own failures name it already; the rest comes
            // from what the input holds.
            try {
                throw;
            } catch (const Error&) {
                throw;
            } catch (const VrJExcept_BadCompressParams&) {
                throw Error(name + ": damaged (coefficients out of the range the output can code)");
            } catch (...) {
                rethrowNamed(name);
            }
        }
        bar.clear();
    }
    out.commit();
    if (verbose)
        std::fprintf(stderr, "vrjpeg: %s: %lu x %lu, %d components%s%s\n", out.name().c_str(),
                     tr->Width(), tr->Height(), comps,
                     tr->DropsEdges() ? ", partial edge MCUs dropped" : "",
                     edited ? ", EXIF block updated" : "");
    // A damaged input, decoded as far as it goes: one line and exit status 2, as decode.
    if (clamped)
        warn(name + ": damaged (" + std::to_string(clamped) +
             (clamped > 1 ? " coefficients" : " coefficient") +
             " out of the range the output can code, clamped)");
    if (dec->ProblemCount() == 0) return clamped ? 2 : 0;
    warn(name + ": damaged or incomplete (" + describeProblems(*dec) +
         "); what is missing is gray");
    return 2;
}

}  // namespace tool
