// Quantization tables: the standard tables, quality scaling, DQT entries.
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
VrJQuantTbl::VrJQuantTbl(int quality, int chrominance, int fixPrecision, int precision) {
    int q = quality;
    if (q < 1) q = 1;
    if (q > 100) q = 100;
    const long scale = q <= 50 ? 5000 / q : 2 * (100 - q);
    const unsigned short* base = chrominance ? kStdChrominance : kStdLuminance;
    for (int i = 0; i < 64; ++i) {
        // At most 121 x 5000, far inside long.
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
