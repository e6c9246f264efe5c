// fuzz_metadata: the metadata readers on arbitrary segments: the EXIF IFD walk
// behind the orientation, ICC profile assembly from its chunks, and the XMP
// and EXIF lookups, through the header that keeps segments and directly; the
// segment list's writers must take back what the readers found.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/metadata.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace fuzz_metadata_impl {

volatile unsigned g_sink;

// An 8x8 gray frame with one block, appended after the fuzzed segments so
// that the header reaches its first scan: a table of ones, one-bit codes.
std::vector<unsigned char> frame() {
    std::vector<unsigned char> f = {0xFF, 0xDB, 0x00, 0x43, 0x00};
    f.insert(f.end(), 64, 1);
    const unsigned char sof[] = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08,
                                 0x00, 0x08, 0x01, 0x01, 0x11, 0x00};
    f.insert(f.end(), sof, sof + sizeof sof);
    for (unsigned char cls : {0x00, 0x10}) {
        const unsigned char dht[] = {0xFF, 0xC4, 0x00, 0x14, cls, 0x01};
        f.insert(f.end(), dht, dht + sizeof dht);
        f.insert(f.end(), 15, 0);
        f.push_back(0x00);
    }
    const unsigned char sos[] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00,
                                 0x00, 0x3F, 0x00, 0x00, 0xFF, 0xD9};
    f.insert(f.end(), sos, sos + sizeof sos);
    return f;
}

// The input as segments: one byte picks the marker (APP0 to APP15 or COM),
// two give the payload's length (cut to what is left), then the payload.
std::vector<unsigned char> build_stream(const uint8_t* data, size_t size,
                                        std::vector<VrJSegment>* raw) {
    std::vector<unsigned char> s = {0xFF, 0xD8};
    size_t i = 0;
    while (i + 3 <= size) {
        const int marker = (data[i] & 31) < 16 ? 0xE0 + (data[i] & 15) : 0xFE;
        size_t len = data[i + 1] << 8 | data[i + 2];
        i += 3;
        if (len > size - i) len = size - i;
        s.push_back(0xFF);
        s.push_back(static_cast<unsigned char>(marker));
        s.push_back(static_cast<unsigned char>((len + 2) >> 8));
        s.push_back(static_cast<unsigned char>(len + 2));
        s.insert(s.end(), data + i, data + i + len);
        raw->push_back({marker, data + i, static_cast<unsigned long>(len)});
        i += len;
    }
    const std::vector<unsigned char> f = frame();
    s.insert(s.end(), f.begin(), f.end());
    return s;
}

}  // namespace fuzz_metadata_impl

using namespace fuzz_metadata_impl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The orientation walk on the bytes as a TIFF structure.
    const int direct = vrj_exif_orientation(data, size);
    if (direct < 0 || direct > 8) __builtin_trap();

    std::vector<VrJSegment> raw;
    const std::vector<unsigned char> stream = build_stream(data, size, &raw);
    try {
        VrJMemIStream in(stream.data(), stream.size());
        VrJDInfoHeader h(&in, 1, 1);
        if (h.SegmentCount() != static_cast<int>(raw.size())) __builtin_trap();
        unsigned sum = 0;
        for (int i = 0; i < h.SegmentCount(); ++i) {
            const VrJSegment seg = h.Segment(i);
            if (seg.Length) sum += seg.Data[0] + seg.Data[seg.Length - 1];
        }
        const int orientation = h.ExifOrientation();
        if (orientation < 0 || orientation > 8) __builtin_trap();
        VrJSegmentList list;
        if (h.IccProfile()) {
            const unsigned long n = h.IccProfileLength();
            if (n == 0) __builtin_trap();
            sum += h.IccProfile()[0] + h.IccProfile()[n - 1];
            list.AddIccProfile(h.IccProfile(), n);
        }
        if (h.Exif() && h.ExifLength()) {
            sum += h.Exif()[h.ExifLength() - 1];
            if (vrj_exif_orientation(h.Exif(), h.ExifLength()) != orientation) __builtin_trap();
            list.AddExif(h.Exif(), h.ExifLength());
        }
        if (h.Xmp() && h.XmpLength()) {
            sum += h.Xmp()[h.XmpLength() - 1];
            list.AddXmp(h.Xmp(), h.XmpLength());
        }
        // What the writers made reads back the same.
        std::vector<unsigned char> again = {0xFF, 0xD8};
        for (int i = 0; i < list.Count(); ++i) {
            const VrJSegment seg = list.Segment(i);
            again.push_back(0xFF);
            again.push_back(static_cast<unsigned char>(seg.Marker));
            again.push_back(static_cast<unsigned char>((seg.Length + 2) >> 8));
            again.push_back(static_cast<unsigned char>(seg.Length + 2));
            again.insert(again.end(), seg.Data, seg.Data + seg.Length);
        }
        const std::vector<unsigned char> f = frame();
        again.insert(again.end(), f.begin(), f.end());
        VrJMemIStream in2(again.data(), again.size());
        VrJDInfoHeader h2(&in2, 1, 1);
        if (h.IccProfile() && (h2.IccProfileLength() != h.IccProfileLength())) __builtin_trap();
        if (h.Exif() && h.ExifLength() && h2.ExifOrientation() != orientation) __builtin_trap();
        if (h.Xmp() && h.XmpLength() && h2.XmpLength() != h.XmpLength()) __builtin_trap();
        VrJDInfoHeader copy(h);
        if (copy.IccProfileLength() != h.IccProfileLength()) __builtin_trap();
        g_sink = g_sink + sum;
    } catch (const VrJExcept&) {
    }
    return 0;
}
