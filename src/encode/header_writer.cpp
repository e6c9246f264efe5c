// The encoder's own header (its quantization tables and JFIF density), the
// order of its segments, and the segments a host adds.
#include "common/metadata.h"
#include "encode/compressor_state.h"
#include "encode/marker_writer.h"

VrJCInfoHeader::VrJCInfoHeader(int baseline, int quality, ResolutionUnits units,
                               unsigned short xDensity, unsigned short yDensity)
    : VrJCInfoHeader(baseline, quality, units, xDensity, yDensity, VrJQT_Example) {}

VrJCInfoHeader::VrJCInfoHeader(int baseline, int quality, ResolutionUnits units,
                               unsigned short xDensity, unsigned short yDensity,
                               VrJQuantTableSet set)
    : m_quant{nullptr, nullptr, nullptr, nullptr},
      m_units(units),
      m_xDensity(xDensity),
      m_yDensity(yDensity) {
    // Baseline tables are forced to 8 bits (values clamped to 255).
    m_quant[0] = new VrJQuantTbl(quality, 0, baseline, 8, set);
    try {
        m_quant[1] = new VrJQuantTbl(quality, 1, baseline, 8, set);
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
    // All four slots start as null, so the handler can delete every one of them, however far the
    // loop got; deleting null does nothing.
    try {
        for (int i = 0; i < 4; ++i)
            if (other.m_quant[i]) m_quant[i] = new VrJQuantTbl(*other.m_quant[i], 0);
    } catch (...) {
        for (int i = 0; i < 4; ++i) delete m_quant[i];
        throw;
    }
}

// Each slot is matched on its own: a table on both sides is assigned in place, one only in other
// is cloned, and one only here is dropped. The two headers never share a table.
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
            // The null keeps the destructor from deleting the table again and makes WriteToStream
            // leave the slot out.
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
    if (eoi) vrj_put_eoi(stream);
}

void vrj_write_head(VrJOStream* stream, const VrJCInfoHeader& header, int app0, int banner) {
    vrj_put_soi(stream);
    if (app0) header.write_app0(stream);
    if (banner) VrJWriteBanner(stream);
}

void vrj_write_quant_tables(VrJOStream* stream, const VrJCInfoHeader& header) {
    for (int slot = 0; slot < 4; ++slot)
        if (header.m_quant[slot]) header.write_dqt(stream, slot);
}

void VrJCInfoHeader::write_app0(VrJOStream* stream) const {
    int units = 0;
    if (m_units == RU_DotsPerInch)
        units = 1;
    else if (m_units == RU_DotsPerCm)
        units = 2;
    vrj_put_jfif(stream, units, m_xDensity, m_yDensity);
}

void VrJCInfoHeader::write_dqt(VrJOStream* stream, int slot) const {
    vrj_put_dqt(stream, *m_quant[slot], slot);
}

// The segments were checked when they were added to the list. They go in
// the order added, then the Adobe segment: EXIF wants to come first after
// SOI and JFIF.
void VrJCompressorState::write_segments(const VrJSegmentList& segments) {
    VrJOStream* s = m_stream;
    for (int i = 0; i < segments.Count(); ++i) {
        const VrJSegment seg = segments.Segment(i);
        vrj_put_segment(s, seg.Marker, seg.Data, seg.Length);
    }
    if (segments.Adobe()) {
        // Transform 1 where the compressor turns the
        // components into YCbCr (or takes them as such), 2 for YCCK (only
        // coefficients come as such), 0 otherwise.
        const int transform = m_colorSpace == VrJCS_RGB || m_colorSpace == VrJCS_YCbCr ? 1
                              : m_colorSpace == VrJCS_YCCK                             ? 2
                                                                                       : 0;
        vrj_put_adobe(s, transform);
    }
}
