// Every marker and segment the encoder writes, one function each.
#ifndef VRJ_ENCODE_MARKER_WRITER_H
#define VRJ_ENCODE_MARKER_WRITER_H

#include <cstddef>

#include "common/internal.h"

// One component of a frame header.
struct VrJFrameHeaderComp {
    int Id;    // component identifier
    int H, V;  // sampling factors
    int Tq;    // quantization table slot
};

void vrj_put_soi(VrJOStream* stream);
void vrj_put_eoi(VrJOStream* stream);
// JFIF APP0 with the density in units (0 aspect only, 1 dpi, 2 dpcm), no
// thumbnail.
void vrj_put_jfif(VrJOStream* stream, int units, unsigned short xDensity, unsigned short yDensity);
// Adobe APP14, version 100, no flags, with its colour transform code.
void vrj_put_adobe(VrJOStream* stream, int transform);
// A segment given whole: its marker and its data without the length field.
void vrj_put_segment(VrJOStream* stream, int marker, const unsigned char* data, std::size_t length);
void vrj_put_dqt(VrJOStream* stream, const VrJQuantTbl& table, int slot);
// SOF of the given marker (0xC0 to 0xC2), 8-bit samples.
void vrj_put_sof(VrJOStream* stream, int marker, int height, int width, int count,
                 const VrJFrameHeaderComp* comps);
void vrj_put_dri(VrJOStream* stream, unsigned short interval);
void vrj_put_dht(VrJOStream* stream, const VrJHuffTbl& table, int id, int ac);
void vrj_put_sos(VrJOStream* stream, const VrJScanInfo& scan);

// Restart marker n (0 to 7); inline, since it sits in the encoders' row loops.
inline void vrj_put_rst(VrJOStream* stream, int n) {
    stream->PutByte(0xFF);
    stream->PutByte(static_cast<unsigned char>(0xD0 + n));
}

#endif
