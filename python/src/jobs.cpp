// jobs: the codec work of the Python module, done without the interpreter's
// lock: decoding into plain memory, encoding rows, transforming a file.
#include "jobs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "vrjstreams.h"

namespace vrjpy {

namespace {

// Collects the output in a vector the caller takes.
class VectorSink : public VrJOStream {
public:
    std::vector<unsigned char> bytes;

protected:
    long do_write(const unsigned char* data, unsigned long count) override {
        bytes.insert(bytes.end(), data, data + count);
        return static_cast<long>(count);
    }
    void do_flush() override {}
    void do_copy(VrJOStream* dest) const override {
        dest->Write(bytes.data(), static_cast<unsigned long>(bytes.size()));
    }
};

// The most problems a warning lists one by one.
const int kListedProblems = 8;

Damage damageOf(const VrJDecompressor& dec) {
    Damage d;
    d.count = dec.ProblemCount();
    if (d.count == 0) return d;
    if (dec.FirstProblem()) d.first = dec.FirstProblem();
    for (int i = 0; i < std::min(d.count, kListedProblems); ++i)
        d.problems.push_back(dec.Problem(i));
    return d;
}

struct Frame {
    VrJColorSpace space;
    unsigned long width, height;
};

// The coded colour space and size, which decide the conversion to ask for.
// A stream cut inside its markers still has a frame for a tolerant decoder.
Frame probeFrame(const Source& src, bool strict, int maxScans) {
    VrJMemIStream probe(src.data, src.size);
    try {
        VrJDInfoHeader h(&probe, 1);
        if (!h.HasImage()) VrJExcept_NoImage::raise(__FILE__, __LINE__);
        return Frame{h.ColorSpace(), h.Width(), h.Height()};
    } catch (const VrJExcept_EOF&) {
        if (strict) throw;
    }
    VrJMemIStream again(src.data, src.size);
    VrJDecompressor::InpParams p;
    p.Tolerant = 1;
    p.MaxScans = maxScans;
    VrJDecompressor dec(&again, p, 1);
    const VrJDInfoHeader& h = dec.GetInfoHeader();
    return Frame{h.ColorSpace(), h.Width(), h.Height()};
}

void deliver(VrJDecompressor::InpParams* p, VrJColorSpace coded, VrJColorSpace out) {
    if (coded == out) return;
    p->ConvertColorSpace = 1;
    p->OutColorSpace = out;
    // Gray from colour and RGB from gray or ink are the library's extended set.
    p->ExtendedConversion =
        !(coded == VrJCS_YCbCr && out == VrJCS_RGB) && !(coded == VrJCS_YCCK && out == VrJCS_CMYK);
}

bool startsWith(const VrJSegment& seg, int marker, const char* id, std::size_t n) {
    return seg.Marker == marker && seg.Length >= n && std::memcmp(seg.Data, id, n) == 0;
}

// Output memory: a large block starts on a 2 MB boundary and its whole 2 MB
// pages go on huge pages where the system grants them on request (as NumPy
// does for its own arrays), so that filling a fresh image does not fault in
// every 4 KB page; the partial page at its end stays small, so no more is
// resident than asked. Released with free().
unsigned char* allocatePixels(std::size_t bytes) {
    const std::size_t huge = std::size_t(2) << 20;
    if (bytes < 2 * huge) return static_cast<unsigned char*>(std::malloc(bytes));
    void* p = nullptr;
    if (::posix_memalign(&p, huge, bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes & ~(huge - 1), MADV_HUGEPAGE);
#endif
    return static_cast<unsigned char*>(p);
}

}  // namespace

const char* colorSpaceName(VrJColorSpace s) {
    switch (s) {
        case VrJCS_Gray:
            return "gray";
        case VrJCS_RGB:
            return "RGB";
        case VrJCS_YCbCr:
            return "YCbCr";
        case VrJCS_CMYK:
            return "CMYK";
        case VrJCS_YCCK:
            return "YCCK";
        case VrJCS_Unknown:
            break;
    }
    return "unknown";
}

void load(Source& s) {
    if (s.path.empty()) return;
    int fd;
    do {
        fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw PathError(errno, s.path);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw PathError(EISDIR, s.path);
    }
    std::vector<unsigned char> bytes;
    if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
    unsigned char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throw PathError(e, s.path);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    s.file = std::move(bytes);
    s.data = s.file.data();
    s.size = s.file.size();
}

DecodedImage decode(Source& src, const DecodeOptions& o) {
    load(src);
    const Frame frame = probeFrame(src, o.strict, o.maxScans);
    const VrJColorSpace coded = frame.space;
    VrJDecompressor::InpParams p;
    switch (o.mode) {
        case Mode::RGB:
            if (coded == VrJCS_Unknown)
                throw FaceError(FaceError::Unsupported,
                                "no RGB output from components of an unknown colour space");
            deliver(&p, coded, VrJCS_RGB);
            break;
        case Mode::Gray:
            // The library's gray is the luma: of gray, YCbCr and YCCK files.
            if (coded != VrJCS_Gray && coded != VrJCS_YCbCr && coded != VrJCS_YCCK)
                throw FaceError(FaceError::Unsupported,
                                std::string("no gray output from a JPEG of ") +
                                    colorSpaceName(coded) + " components; decode it as RGB");
            deliver(&p, coded, VrJCS_Gray);
            break;
        case Mode::CMYK:
            if (coded != VrJCS_CMYK && coded != VrJCS_YCCK)
                throw FaceError(FaceError::Unsupported,
                                std::string("no CMYK output from a JPEG of ") +
                                    colorSpaceName(coded) + " components");
            deliver(&p, coded, VrJCS_CMYK);
            break;
    }
    const unsigned long scale = static_cast<unsigned long>(o.scale);
    const std::uint64_t outW = (frame.width + scale - 1) / scale;
    const std::uint64_t outH = (frame.height + scale - 1) / scale;
    if (o.maxPixels && outW * outH > o.maxPixels)
        throw FaceError(FaceError::Limit, "the image declares " + std::to_string(outW) + " x " +
                                              std::to_string(outH) +
                                              " pixels, more than max_pixels " +
                                              std::to_string(o.maxPixels));
    p.ScaleDenom = o.scale;
    p.AccurateIdct = o.fast ? 0 : 1;
    p.SmoothUpsampling = o.fast ? 0 : 1;
    p.Tolerant = o.strict ? 0 : 1;
    p.MaxScans = o.maxScans;
    p.Threads = o.threads;

    VrJMemIStream in(src.data, src.size);
    VrJDecompressor dec(&in, p, 1);
    DecodedImage img;
    img.width = dec.OutputWidth();
    img.height = dec.OutputHeight();
    img.components = dec.OutputComponents();
    const std::size_t rowBytes = static_cast<std::size_t>(img.width) * img.components;
    img.pixels.reset(allocatePixels(rowBytes * img.height));
    if (!img.pixels) throw std::bad_alloc();
    unsigned char* out = img.pixels.get();
    for (unsigned long y = 0; y < img.height; ++y, out += rowBytes)
        std::memcpy(out, dec.GetNextImageRow(), rowBytes);
    if (o.mode == Mode::CMYK) {
        // The file holds inverted ink, as Adobe files do; the array plain ink.
        unsigned char* s = img.pixels.get();
        const std::size_t n = rowBytes * img.height;
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<unsigned char>(255 - s[i]);
    }
    img.damage = damageOf(dec);
    return img;
}

HeaderInfo readHeader(Source& src) {
    load(src);
    VrJMemIStream in(src.data, src.size);
    VrJDInfoHeader h(&in, 1, 1);
    if (!h.HasImage()) VrJExcept_NoImage::raise(__FILE__, __LINE__);
    HeaderInfo info;
    info.width = h.Width();
    info.height = h.Height();
    info.components = h.ComponentNumber();
    info.space = h.ColorSpace();
    info.type = h.CompType();
    for (int i = 0; i < info.components; ++i) info.comps.push_back(h.CompInfo(i));
    info.restart = h.RestartInterval();
    info.orientation = h.ExifOrientation();
    info.jfif = h.IsJFIF();
    info.adobe = h.IsAdobe();
    info.iccStatus = h.IccProfileStatus();
    if (h.IccProfileStatus() == VrJDInfoHeader::ICC_Complete)
        info.icc.assign(h.IccProfile(), h.IccProfile() + h.IccProfileLength());
    if (h.Exif()) info.exif.assign(h.Exif(), h.Exif() + h.ExifLength());
    if (h.Xmp()) info.xmp.assign(h.Xmp(), h.Xmp() + h.XmpLength());
    for (int i = 0; i < h.SegmentCount(); ++i) {
        const VrJSegment seg = h.Segment(i);
        if (seg.Marker == 0xFE) info.comments.emplace_back(seg.Data, seg.Data + seg.Length);
    }
    return info;
}

std::vector<unsigned char> encode(const ImageView& img, const EncodeOptions& o) {
    const int comps = img.components;
    const bool cmyk = comps == 4;
    VrJCompressor::OutputParams params{};
    params.Precision = 8;
    params.Width = img.width;
    params.Height = img.height;
    params.ComponentNumber = comps;
    params.ColorSpace = comps == 1 ? VrJCS_Gray : comps == 3 ? VrJCS_RGB : VrJCS_CMYK;
    params.CompType = o.progressive ? VrJCT_Progressive : VrJCT_Baseline;
    params.HuffmanCoding = 1;
    // Progressive scans always get their own tables: the fixed ones fit none.
    params.OptimizeTables = o.optimize || o.progressive ? 1 : 0;
    const VrJCompressor::CompSampling sampling[3] = {{o.h, o.v}, {1, 1}, {1, 1}};
    if (comps == 3) params.Sampling = sampling;
    // N restart rows: N times the MCUs across the image.
    const unsigned long mcuWidth = 8ul * (comps == 3 ? o.h : 1);
    const unsigned long restart =
        static_cast<unsigned long>(o.restartRows) * ((img.width + mcuWidth - 1) / mcuWidth);
    params.RestartInterval = static_cast<unsigned short>(std::min(restart, 65535ul));

    VrJSegmentList segments;
    segments.SetAdobe(cmyk ? 1 : 0);
    if (o.hasExif) segments.AddExif(o.exif.data(), static_cast<unsigned long>(o.exif.size()));
    if (o.hasXmp) segments.AddXmp(o.xmp.data(), static_cast<unsigned long>(o.xmp.size()));
    if (o.hasIcc) segments.AddIccProfile(o.icc.data(), static_cast<unsigned long>(o.icc.size()));
    if (o.hasComment)
        segments.Add(0xFE, o.comment.data(), static_cast<unsigned long>(o.comment.size()));

    VectorSink sink;
    std::unique_ptr<VrJCompressor> enc;
    // JFIF describes gray and YCbCr images only; CMYK gets the Adobe segment.
    if (cmyk)
        enc = std::make_unique<VrJCompressor>(&sink, params, o.quality, nullptr, 0, segments);
    else
        enc = std::make_unique<VrJCompressor>(
            &sink, params, o.quality, VrJCInfoHeader::RU_AspectRatio, 1, 1, nullptr, 0, segments);
    enc->SetThreads(o.threads);
    enc->SetAccurateEncoding(o.fast ? 0 : 1);
    const bool packed = img.pixelStride == comps && img.sampleStride == 1 && !cmyk;
    std::vector<unsigned char> row(packed ? 0 : static_cast<std::size_t>(img.width) * comps);
    for (unsigned long y = 0; y < img.height; ++y) {
        const unsigned char* src = img.base + static_cast<std::ptrdiff_t>(y) * img.rowStride;
        if (packed) {
            enc->PutNextImageRow(src);
            continue;
        }
        unsigned char* d = row.data();
        for (unsigned long x = 0; x < img.width; ++x) {
            const unsigned char* px = src + static_cast<std::ptrdiff_t>(x) * img.pixelStride;
            for (int c = 0; c < comps; ++c) *d++ = px[c * img.sampleStride];
        }
        // Plain ink in the array, inverted ink in the file, as Adobe writes it.
        if (cmyk)
            for (unsigned char& s : row) s = static_cast<unsigned char>(255 - s);
        enc->PutNextImageRow(row.data());
    }
    sink.Flush();
    return std::move(sink.bytes);
}

TransformResult transform(Source& src, const TransformOptions& o) {
    load(src);
    VrJDecompressor::InpParams inParams;
    inParams.MaxScans = o.maxScans;
    inParams.Tolerant = o.strict ? 0 : 1;
    inParams.KeepSegments = 1;
    inParams.Threads = o.threads;
    VrJTransformer::Params tp;
    tp.Transform = o.orientation;
    tp.Grayscale = o.grayscale ? 1 : 0;
    tp.Perfect = o.perfect ? 1 : 0;
    tp.Crop = o.crop ? 1 : 0;
    tp.CropX = o.cropX;
    tp.CropY = o.cropY;
    tp.CropWidth = o.cropW;
    tp.CropHeight = o.cropH;

    VrJMemIStream in(src.data, src.size);
    VrJDecompressor dec(&in, inParams, 1);
    VrJTransformer tr(&dec, tp);
    const VrJDInfoHeader& h = dec.GetInfoHeader();

    const int comps = tr.ComponentNumber();
    VrJCompressor::OutputParams params{};
    params.Precision = 8;
    params.Width = tr.Width();
    params.Height = tr.Height();
    params.ComponentNumber = comps;
    // The colour space picks the scan script and each component's tables.
    const VrJColorSpace space = tr.ColorSpace();
    params.ColorSpace = (space == VrJCS_YCbCr && comps == 3) ||
                                (space == VrJCS_Gray && comps == 1) ||
                                ((space == VrJCS_CMYK || space == VrJCS_YCCK) && comps == 4)
                            ? space
                            : VrJCS_Unknown;
    bool wide = false;
    int maxH = 1;
    VrJCompInfo info[8];
    for (int i = 0; i < comps; ++i) {
        info[i] = tr.CompInfo(i);
        maxH = std::max(maxH, info[i].H);
        if (tr.QuantTables()[info[i].Tq]->GetPrecision() == 16) wide = true;
    }
    params.CompType = o.progressive ? VrJCT_Progressive : wide ? VrJCT_Extended : VrJCT_Baseline;
    params.HuffmanCoding = 1;
    params.OptimizeTables = o.optimize || o.progressive ? 1 : 0;
    const unsigned long restart =
        static_cast<unsigned long>(o.restartRows) * ((tr.Width() + 8ul * maxH - 1) / (8ul * maxH));
    params.RestartInterval = static_cast<unsigned short>(std::min(restart, 65535ul));

    // All: every segment as it is. Comments and none: what tells how to read
    // the components stays (the first JFIF and Adobe segments), and the
    // comments for the first.
    VrJSegmentList segments;
    bool jfif = false, adobe = comps == 1;
    for (int i = 0; i < h.SegmentCount(); ++i) {
        const VrJSegment seg = h.Segment(i);
        bool keep = o.copy == TransformOptions::All ||
                    (seg.Marker == 0xFE && o.copy == TransformOptions::Comments);
        if (!keep && !jfif && startsWith(seg, 0xE0, "JFIF\0", 5)) keep = jfif = true;
        if (!keep && !adobe && startsWith(seg, 0xEE, "Adobe", 5)) keep = adobe = true;
        if (keep) segments.Add(seg.Marker, seg.Data, seg.Length);
    }

    VectorSink sink;
    VrJCompressor enc(&sink, params, info, tr.QuantTables(), nullptr, 1, 1, segments);
    enc.SetThreads(o.threads);
    // Optimal tables come from a first pass over the bands; a transformer that
    // streams reads the file again for the second.
    std::unique_ptr<VrJIStream> again;
    std::unique_ptr<VrJDecompressor> second;
    const unsigned long bands = tr.CoefficientBandCount();
    for (int pass = 0; pass < enc.CoefficientPasses(); ++pass) {
        if (pass == 1) {
            if (!tr.HoldsWholeImage()) {
                again = std::make_unique<VrJMemIStream>(src.data, src.size);
                second = std::make_unique<VrJDecompressor>(again.get(), inParams, 1);
            }
            tr.Rewind(second.get());
        }
        for (unsigned long b = 0; b < bands; ++b)
            enc.PutNextCoefficientBand(tr.GetNextCoefficientBand());
    }
    sink.Flush();
    TransformResult r;
    r.bytes = std::move(sink.bytes);
    r.damage = damageOf(dec);
    return r;
}

}  // namespace vrjpy
