// Quantization tables: the example and perceptual tables, quality scaling, DQT entries.
#include <cstring>

#include "common/internal.h"

namespace {

// ITU-T T.81 Table K.1, natural order.
const unsigned short kStdLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// ITU-T T.81 Table K.2, natural order.
const unsigned short kStdChrominance[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// 16 everywhere: every frequency quantized alike.
const unsigned short kFlat[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                  16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                  16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                  16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// Nicolas Robidoux's luma table for 2x2 chroma subsampling at IJG quality
// about 75, as ImageMagick ships it (quantization-table.xml), based on the
// table of Klein, Silverstein and Carney, "Relevance of human vision to
// JPEG-DCT compression", Human Vision, Visual Processing and Digital Display
// III, SPIE 1666, 1992, for 1 minute of arc per pixel. ImageMagick uses it
// for every channel when no chroma table is given, and so does this set.
const unsigned short kRobidoux[64] = {
    16, 16, 16, 18,  25,  37,  56,  85,  16, 17, 20,  27,  34,  40,  53,  75,
    16, 20, 24, 31,  43,  62,  91,  135, 18, 27, 31,  40,  53,  74,  106, 156,
    25, 34, 43, 53,  69,  94,  131, 189, 37, 40, 62,  74,  94,  124, 169, 238,
    56, 53, 91, 106, 131, 169, 226, 311, 85, 75, 135, 156, 189, 238, 311, 418};

// The contrast sensitivity of Mannos and Sakrison ("The effects of a visual
// fidelity criterion on the encoding of images", IEEE Trans. Information
// Theory 20(4), 1974): S(f) = 2.6 (0.0192 + 0.114 f) exp(-(0.114 f)^1.1),
// f in cycles per degree. At 60 pixels per degree (1 minute of arc per
// pixel, as the table above) basis (u, v) has f = 3.75 sqrt(u^2 + v^2);
// below the peak (f = 7.89, S = 0.98088) S is held at the peak, so the low
// frequencies are not made coarser than DC. Value: 16 S(peak) / S(f),
// rounded; used for both tables.
const unsigned short kCsf[64] = {
    16, 16, 16, 17,  21, 28, 39, 57, 16, 16, 16,  18,  22, 29, 40, 58, 16, 16,  17,  19, 24, 32,
    44, 63, 17, 18,  19, 23, 28, 37, 51, 72, 21,  22,  24, 28, 35, 45, 61, 86,  28,  29, 32, 37,
    45, 58, 78, 108, 39, 40, 44, 51, 61, 78, 103, 140, 57, 58, 63, 72, 86, 108, 140, 189};

}  // namespace

int VrJQuantTbl::get_precision(const unsigned short* values) {
    for (int i = 0; i < 64; ++i)
        if (values[i] > 255) return 16;
    return 8;
}

// A DQT entry: Pq/Tq byte, then 64 values in zigzag order (T.81 B.2.4.1).
VrJQuantTbl::VrJQuantTbl(VrJIStream* stream, int* id) {
    const unsigned char p = stream->GetByte();
    *id = p & 15;
    m_precision = p < 16 ? 8 : 16;
    for (int k = 0; k < 64; ++k)
        m_values[vrj_zigzag[k]] = m_precision == 16 ? stream->GetWord() : stream->GetByte();
}

VrJQuantTbl::VrJQuantTbl(const unsigned short* values, int force16) {
    std::memcpy(m_values, values, sizeof m_values);
    m_precision = force16 ? 16 : get_precision(m_values);
}

VrJQuantTbl::VrJQuantTbl(const VrJQuantTbl& other, int force16)
    : VrJQuantTbl(other.m_values, force16) {}

// The scaling of the Independent JPEG Group's examples: quality 50 is the
// table itself, 100 all ones, below 50 the scale grows as 5000 / q.
VrJQuantTbl::VrJQuantTbl(int quality, int chrominance, int fixPrecision, int precision)
    : VrJQuantTbl(quality, chrominance, fixPrecision, precision, VrJQT_Example) {}

VrJQuantTbl::VrJQuantTbl(int quality, int chrominance, int fixPrecision, int precision,
                         VrJQuantTableSet set) {
    const unsigned short* base = nullptr;
    switch (set) {
        case VrJQT_Example:
            base = chrominance ? kStdChrominance : kStdLuminance;
            break;
        case VrJQT_Flat:
            base = kFlat;
            break;
        case VrJQT_Robidoux:
            base = kRobidoux;
            break;
        case VrJQT_Csf:
            base = kCsf;
            break;
        default:
            VRJ_RAISE(VrJExcept_BadParams);
    }
    // The other sets stay 8-bit, as every decoder of 8-bit samples reads.
    if (set != VrJQT_Example) {
        fixPrecision = 1;
        precision = 8;
    }
    int q = quality;
    if (q < 1) q = 1;
    if (q > 100) q = 100;
    const long scale = q <= 50 ? 5000 / q : 2 * (100 - q);
    for (int i = 0; i < 64; ++i) {
        // At most 418 x 5000, far inside long.
        long v = (static_cast<long>(base[i]) * scale + 50) / 100;
        if (v == 0) v = 1;
        if (v > 32767) v = 32767;
        m_values[i] = static_cast<unsigned short>(v);
    }
    if (!fixPrecision) {
        m_precision = get_precision(m_values);
    } else {
        m_precision = precision;
        if (precision == 8)
            for (int i = 0; i < 64; ++i)
                if (m_values[i] > 255) m_values[i] = 255;
    }
}

VrJQuantTbl& VrJQuantTbl::operator=(const VrJQuantTbl& other) {
    std::memcpy(m_values, other.m_values, sizeof m_values);
    m_precision = other.m_precision;
    return *this;
}

void VrJQuantTbl::WriteToStream(VrJOStream* stream, int id) const {
    const int wide = m_precision == 16;
    stream->PutByte(static_cast<unsigned char>((wide ? 16 : 0) | id));
    for (int k = 0; k < 64; ++k) {
        const unsigned short v = m_values[vrj_zigzag[k]];
        if (wide)
            stream->PutWord(v);
        else
            stream->PutByte(static_cast<unsigned char>(v));
    }
}

void* VrJQuantTbl::operator new(std::size_t size) { return vrj_alloc(1, size); }

void VrJQuantTbl::operator delete(void* p) { VrOperatorDelete(p); }
