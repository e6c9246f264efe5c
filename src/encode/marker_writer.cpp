// Every marker and segment the encoder writes: SOI, EOI, JFIF, Adobe, a host's
// segments, the COM banner, DQT, SOF, DRI, DHT and SOS.
#include "encode/marker_writer.h"

namespace {

// 67 bytes of plain ASCII, four asterisks at each end, no terminating zero.
const char kBanner[] = "**** Image written by vrjpeg40, a JPEG codec for 8-bit samples ****";
// VrJWriteBanner uses 67 as a literal for both the length field and the write, so a change to the
// text has to change it there too.
static_assert(sizeof(kBanner) - 1 == 67, "the COM banner is 67 bytes");

}  // namespace

void vrj_put_soi(VrJOStream* stream) { stream->PutMarker(0xD8); }

void vrj_put_eoi(VrJOStream* stream) { stream->PutMarker(0xD9); }

void vrj_put_jfif(VrJOStream* stream, int units, unsigned short xDensity, unsigned short yDensity) {
    // The length 0x0010 counts itself: 2 length, 5 identifier, 2 version, 1 units, 4 density and 2
    // thumbnail bytes make 16.
    static const unsigned char kHead[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F',
                                          'I',  'F',  0x00, 0x01, 0x01};
    stream->Write(kHead, sizeof(kHead));
    stream->PutByte(static_cast<unsigned char>(units));
    stream->PutWord(xDensity);
    stream->PutWord(yDensity);
    stream->PutByte(0);  // no thumbnail
    stream->PutByte(0);
}

void vrj_put_adobe(VrJOStream* stream, int transform) {
    // Length 14 is 2 length, 5 name, 2 version, 4 flag and 1 transform bytes; the last is written
    // separately.
    static const unsigned char kHead[] = {0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o', 'b',
                                          'e',  0x00, 0x64, 0x00, 0x00, 0x00, 0x00};
    stream->Write(kHead, sizeof(kHead));
    stream->PutByte(static_cast<unsigned char>(transform));
}

void vrj_put_segment(VrJOStream* stream, int marker, const unsigned char* data,
                     std::size_t length) {
    stream->PutMarker(marker);
    // The length field counts its own two bytes but not the marker. Its 16 bits limit the data to
    // 65533 bytes.
    stream->PutWord(static_cast<unsigned short>(length + 2));
    stream->Write(data, static_cast<unsigned long>(length));
}

void VrJWriteBanner(VrJOStream* stream) {
    stream->PutMarker(0xFE);
    stream->PutWord(2 + 67);
    stream->Write(reinterpret_cast<const unsigned char*>(kBanner), 67);
}

void vrj_put_dqt(VrJOStream* stream, const VrJQuantTbl& table, int slot) {
    stream->PutMarker(0xDB);
    // GetLength has to match what WriteToStream emits, since a reader finds the next segment by
    // this length.
    stream->PutWord(static_cast<unsigned short>(2 + table.GetLength()));
    table.WriteToStream(stream, slot);
}

void vrj_put_sof(VrJOStream* stream, int marker, int height, int width, int count,
                 const VrJFrameHeaderComp* comps) {
    stream->PutMarker(marker);
    // Eight fixed bytes, the length field included, and three per component: 17 for three
    // components.
    stream->PutWord(static_cast<unsigned short>(3 * count + 8));
    stream->PutByte(8);
    stream->PutWord(static_cast<unsigned short>(height));
    stream->PutWord(static_cast<unsigned short>(width));
    stream->PutByte(static_cast<unsigned char>(count));
    for (int i = 0; i < count; ++i) {
        stream->PutByte(static_cast<unsigned char>(comps[i].Id));
        // Two factors share a byte, so each must be below 16: H = 2, V = 1 gives 0x21.
        stream->PutByte(static_cast<unsigned char>((comps[i].H << 4) + comps[i].V));
        stream->PutByte(static_cast<unsigned char>(comps[i].Tq));
    }
}

// An interval of 0 switches restarts off for the scans that follow.
void vrj_put_dri(VrJOStream* stream, unsigned short interval) {
    stream->PutMarker(0xDD);
    stream->PutWord(4);
    stream->PutWord(interval);
}

void vrj_put_dht(VrJOStream* stream, const VrJHuffTbl& table, int id, int ac) {
    stream->PutMarker(0xC4);
    stream->PutWord(static_cast<unsigned short>(table.GetLength() + 2));
    table.WriteToStream(stream, id, ac);
}

void vrj_put_sos(VrJOStream* stream, const VrJScanInfo& scan) {
    const int n = scan.CompNumber;
    stream->PutMarker(0xDA);
    // Six fixed bytes and two per component: 12 for three components. No padding follows, because
    // the entropy-coded data starts right after the segment.
    stream->PutWord(static_cast<unsigned short>(2 * n + 6));
    stream->PutByte(static_cast<unsigned char>(n));
    for (int i = 0; i < n; ++i) {
        stream->PutByte(static_cast<unsigned char>(scan.Comp[i].Id));
        // DC table id in the high nibble, AC table id in the low one.
        stream->PutByte(static_cast<unsigned char>((scan.Comp[i].Td << 4) + scan.Comp[i].Ta));
    }
    stream->PutByte(static_cast<unsigned char>(scan.Ss));
    stream->PutByte(static_cast<unsigned char>(scan.Se));
    // Ah is the bit position of the preceding pass, 0 in a first pass, and Al that of this one.
    stream->PutByte(static_cast<unsigned char>((scan.Ah << 4) + scan.Al));
}
