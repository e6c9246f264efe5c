// The encoder header writer (SOI, JFIF APP0, COM banner, DQT, EOI) and the
// segments a host adds.
#include "common/metadata.h"

namespace {

// 67 bytes of plain ASCII, four asterisks at each end, no terminating zero.
const char kBanner[] = "**** Image written by vrjpeg40, a JPEG codec for 8-bit samples ****";
static_assert(sizeof(kBanner) - 1 == 67, "the COM banner is 67 bytes");

}  // namespace

void VrJWriteBanner(VrJOStream* stream) {
    stream->PutMarker(0xFE);
    stream->PutWord(2 + 67);
    stream->Write(reinterpret_cast<const unsigned char*>(kBanner), 67);
}

VrJCInfoHeader::VrJCInfoHeader(int baseline, int quality, ResolutionUnits units,
                               unsigned short xDensity, unsigned short yDensity)
    : m_quant{nullptr, nullptr, nullptr, nullptr},
      m_units(units),
      m_xDensity(xDensity),
      m_yDensity(yDensity) {
    // Baseline tables are forced to 8 bits (values clamped to 255).
    m_quant[0] = new VrJQuantTbl(quality, 0, baseline, 8);
    try {
        m_quant[1] = new VrJQuantTbl(quality, 1, baseline, 8);
    } catch (...) {
        delete m_quant[0];
        throw;
    }
}

VrJCInfoHeader::VrJCInfoHeader(const VrJCInfoHeader& other)
    : m_quant{nullptr, nullptr, nullptr, nullptr},
      m_units(other.m_units),
      m_xDensity(other.m_xDensity),
      m_yDensity(other.m_yDensity) {
    try {
        for (int i = 0; i < 4; ++i)
            if (other.m_quant[i]) m_quant[i] = new VrJQuantTbl(*other.m_quant[i], 0);
    } catch (...) {
        for (int i = 0; i < 4; ++i) delete m_quant[i];
        throw;
    }
}

VrJCInfoHeader& VrJCInfoHeader::operator=(const VrJCInfoHeader& other) {
    if (this == &other) return *this;
    for (int i = 0; i < 4; ++i) {
        if (other.m_quant[i]) {
            if (m_quant[i])
                *m_quant[i] = *other.m_quant[i];
            else
                m_quant[i] = new VrJQuantTbl(*other.m_quant[i], 0);
        } else {
            delete m_quant[i];
            m_quant[i] = nullptr;
        }
    }
    m_units = other.m_units;
    m_xDensity = other.m_xDensity;
    m_yDensity = other.m_yDensity;
    return *this;
}

VrJCInfoHeader::~VrJCInfoHeader() {
    for (int i = 0; i < 4; ++i) delete m_quant[i];
}

void VrJCInfoHeader::WriteToStream(VrJOStream* stream, int app0, int eoi, int banner) const {
    vrj_write_head(stream, *this, app0, banner);
    vrj_write_quant_tables(stream, *this);
    if (eoi) stream->PutMarker(0xD9);
}

void vrj_write_head(VrJOStream* stream, const VrJCInfoHeader& header, int app0, int banner) {
    stream->PutMarker(0xD8);
    if (app0) header.write_app0(stream);
    if (banner) VrJWriteBanner(stream);
}

void vrj_write_quant_tables(VrJOStream* stream, const VrJCInfoHeader& header) {
    for (int slot = 0; slot < 4; ++slot)
        if (header.m_quant[slot]) header.write_dqt(stream, slot);
}

void VrJCInfoHeader::write_app0(VrJOStream* stream) const {
    static const unsigned char kHead[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F',
                                          'I',  'F',  0x00, 0x01, 0x01};
    stream->Write(kHead, sizeof(kHead));
    unsigned char units = 0;
    if (m_units == RU_DotsPerInch)
        units = 1;
    else if (m_units == RU_DotsPerCm)
        units = 2;
    stream->PutByte(units);
    stream->PutWord(m_xDensity);
    stream->PutWord(m_yDensity);
    stream->PutByte(0);  // no thumbnail
    stream->PutByte(0);
}

void VrJCInfoHeader::write_dqt(VrJOStream* stream, int slot) const {
    const VrJQuantTbl* t = m_quant[slot];
    stream->PutMarker(0xDB);
    stream->PutWord(static_cast<unsigned short>(2 + t->GetLength()));
    t->WriteToStream(stream, slot);
}

// The segments were checked when they were added to the list. They go in
// the order added, then the Adobe segment: EXIF wants to come first after
// SOI and JFIF.
void VrJCompressor::write_segments(const VrJSegmentList& segments) {
    VrJOStream* s = m_stream;
    for (int i = 0; i < segments.Count(); ++i) {
        const VrJSegment seg = segments.Segment(i);
        s->PutMarker(seg.Marker);
        s->PutWord(static_cast<unsigned short>(seg.Length + 2));
        s->Write(seg.Data, seg.Length);
    }
    if (segments.Adobe()) {
        // Version 100, no flags; transform 1 where the compressor turns the
        // components into YCbCr (or takes them as such), 2 for YCCK (only
        // coefficients come as such), 0 otherwise.
        const int transform = m_colorSpace == VrJCS_RGB || m_colorSpace == VrJCS_YCbCr ? 1
                              : m_colorSpace == VrJCS_YCCK                             ? 2
                                                                                       : 0;
        static const unsigned char kHead[] = {0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o', 'b',
                                              'e',  0x00, 0x64, 0x00, 0x00, 0x00, 0x00};
        s->Write(kHead, sizeof(kHead));
        s->PutByte(static_cast<unsigned char>(transform));
    }
}
