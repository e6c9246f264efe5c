// input_gather: copies the datastream from the client's source manager, following its markers.
//
// The codec reads from memory; this file is the only reader of the source
// manager. It follows the marker structure just far enough to know where
// the header ends, where each scan ends and where EOI is, so that the
// source is left right after EOI and a suspending source can stop at any
// byte: every byte taken is copied at once, so nothing is ever read twice.
#include <cstdlib>
#include <cstring>

#include "decompress_internal.h"

namespace {

j_common_ptr common(j_decompress_ptr cinfo) { return reinterpret_cast<j_common_ptr>(cinfo); }

bool reserve(j_decompress_ptr cinfo, jpeg_decomp_master* m, std::size_t more) {
    if (m->capacity - m->size >= more) return true;
    std::size_t cap = m->capacity ? m->capacity : 65536;
    while (cap - m->size < more) {
        if (cap > (static_cast<std::size_t>(-1) >> 2)) {
            dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 10);
            return false;
        }
        cap *= 2;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(m->data, cap));
    if (!grown) {
        dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 10);
        return false;
    }
    m->data = grown;
    m->capacity = cap;
    return true;
}

bool append(j_decompress_ptr cinfo, jpeg_decomp_master* m, const unsigned char* p, std::size_t n) {
    if (!reserve(cinfo, m, n)) return false;
    std::memcpy(m->data + m->size, p, n);
    m->size += n;
    return true;
}

bool append_byte(j_decompress_ptr cinfo, jpeg_decomp_master* m, int b) {
    const unsigned char c = static_cast<unsigned char>(b);
    return append(cinfo, m, &c, 1);
}

bool note_scan_end(j_decompress_ptr cinfo, jpeg_decomp_master* m, std::size_t offset) {
    if (m->scanEndCount == m->scanEndCapacity) {
        const int cap = m->scanEndCapacity ? 2 * m->scanEndCapacity : 16;
        auto* grown = static_cast<std::size_t*>(
            std::realloc(m->scanEnds, static_cast<std::size_t>(cap) * sizeof(std::size_t)));
        if (!grown) {
            dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 11);
            return false;
        }
        m->scanEnds = grown;
        m->scanEndCapacity = cap;
    }
    m->scanEnds[m->scanEndCount++] = offset;
    return true;
}

// Makes sure the source has a byte; false when it suspended. A source that
// says it filled its buffer yet gives nothing is taken as ended: EOI
// follows, as libjpeg's own sources do at the end of their data.
bool source_ready(j_decompress_ptr cinfo, jpeg_decomp_master* m) {
    jpeg_source_mgr* src = cinfo->src;
    if (src->bytes_in_buffer > 0) return true;
    if (!(*src->fill_input_buffer)(cinfo)) return false;
    if (src->bytes_in_buffer == 0) {
        static const JOCTET kEOI[2] = {0xFF, JPEG_EOI};
        dropin_warn(common(cinfo), JWRN_JPEG_EOF);
        m->fakeEOI = true;
        src->next_input_byte = kEOI;
        src->bytes_in_buffer = 2;
    }
    return true;
}

int take_byte(j_decompress_ptr cinfo) {
    jpeg_source_mgr* src = cinfo->src;
    --src->bytes_in_buffer;
    return *src->next_input_byte++;
}

int marker_slot(int code) {
    if (code >= JPEG_APP0 && code <= JPEG_APP0 + 15) return code - JPEG_APP0;
    if (code == JPEG_COM) return 16;
    return -1;
}

// A DC table's symbols are sizes: libjpeg refuses a table with one over 15.
bool dc_symbols_fit(const jpeg_decomp_master* m) {
    const unsigned char* p = m->data + m->segmentStart + 4;  // past marker and length
    const unsigned char* end = m->data + m->size;
    while (end - p >= 17) {
        const bool dc = (p[0] >> 4) == 0;
        std::size_t n = 0;
        for (int i = 1; i <= 16; ++i) n += p[i];
        p += 17;
        if (static_cast<std::size_t>(end - p) < n) return true;  // the codec judges the rest
        for (std::size_t i = 0; dc && i < n; ++i)
            if (p[i] > 15) return false;
        p += n;
    }
    return true;
}

}  // namespace

void dropin_gather_reset(jpeg_decomp_master* m) {
    m->size = 0;
    m->step = GATHER_SOI0;
    m->marker = 0;
    m->segmentLeft = 0;
    m->discarded = 0;
    m->scans = 0;
    m->scanEndCount = 0;
    m->inScan = false;
    m->eoi = false;
    m->fakeEOI = false;
    m->badHuffTable = false;
}

DropinGatherEvent dropin_gather(j_decompress_ptr cinfo, bool stopAtSOS) {
    jpeg_decomp_master* m = cinfo->master;
    jpeg_source_mgr* src = cinfo->src;
    if (!src) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return GATHER_FAILED;
    }
    for (;;) {
        if (m->step == GATHER_DONE) return GATHER_REACHED_EOI;
        if (m->step == GATHER_PROCESSOR) {
            // The client's processor reads the segment itself, length
            // included, straight from the source; its bytes stay out of
            // the copy.
            cinfo->unread_marker = m->marker;
            if (!(*m->processors[marker_slot(m->marker)])(cinfo)) return GATHER_SUSPENDED;
            cinfo->unread_marker = 0;
            m->step = GATHER_MARKER;
            continue;
        }
        if (!source_ready(cinfo, m)) return GATHER_SUSPENDED;
        switch (m->step) {
            case GATHER_SOI0:
                m->firstByte = take_byte(cinfo);
                m->step = GATHER_SOI1;
                break;
            case GATHER_SOI1: {
                const int second = take_byte(cinfo);
                if (m->firstByte != 0xFF || second != DROPIN_SOI) {
                    dropin_raise(common(cinfo), JERR_NO_SOI, m->firstByte, second);
                    return GATHER_FAILED;
                }
                if (!append_byte(cinfo, m, 0xFF) || !append_byte(cinfo, m, DROPIN_SOI))
                    return GATHER_FAILED;
                m->step = GATHER_MARKER;
                break;
            }
            case GATHER_MARKER: {
                const int b = take_byte(cinfo);
                if (b == 0xFF)
                    m->step = GATHER_FF;
                else
                    ++m->discarded;
                break;
            }
            case GATHER_FF: {
                const int code = take_byte(cinfo);
                if (code == 0xFF) break;  // fill byte
                if (code == 0) {          // not a marker: garbage
                    m->discarded += 2;
                    m->step = GATHER_MARKER;
                    break;
                }
                if (m->discarded) {
                    dropin_warn(common(cinfo), JWRN_EXTRANEOUS_DATA, static_cast<int>(m->discarded),
                                code);
                    m->discarded = 0;
                }
                m->marker = code;
                const int slot = marker_slot(code);
                if (slot >= 0 && m->processors[slot]) {
                    m->step = GATHER_PROCESSOR;
                    break;
                }
                // libjpeg knows no other codes between segments.
                if ((code >= 0x02 && code <= 0xBF) || code == 0xDE || code == 0xDF ||
                    (code >= 0xF0 && code <= 0xFD)) {
                    dropin_raise(common(cinfo), JERR_UNKNOWN_MARKER, code);
                    return GATHER_FAILED;
                }
                // TEM and stray restart markers carry nothing: libjpeg passes
                // over them, and the codec must not meet them outside a scan.
                if (code == 0x01 || (code >= JPEG_RST0 && code <= JPEG_RST0 + 7)) {
                    m->step = GATHER_MARKER;
                    break;
                }
                if (code == DROPIN_SOS) m->lastSOS = m->size;
                m->segmentStart = m->size;
                if (!append_byte(cinfo, m, 0xFF) || !append_byte(cinfo, m, code))
                    return GATHER_FAILED;
                if (code == JPEG_EOI) {
                    m->eoi = true;
                    m->step = GATHER_DONE;
                    return GATHER_REACHED_EOI;
                }
                if (code == DROPIN_SOI) {
                    dropin_raise(common(cinfo), JERR_SOI_DUPLICATE);
                    return GATHER_FAILED;
                }
                m->step = GATHER_LEN0;
                break;
            }
            case GATHER_LEN0: {
                const int b = take_byte(cinfo);
                if (!append_byte(cinfo, m, b)) return GATHER_FAILED;
                m->segmentLeft = static_cast<std::size_t>(b) << 8;
                m->step = GATHER_LEN1;
                break;
            }
            case GATHER_LEN1: {
                const int b = take_byte(cinfo);
                if (!append_byte(cinfo, m, b)) return GATHER_FAILED;
                m->segmentLeft |= static_cast<std::size_t>(b);
                if (m->segmentLeft < 2) {
                    dropin_raise(common(cinfo), JERR_BAD_LENGTH);
                    return GATHER_FAILED;
                }
                m->segmentLeft -= 2;
                m->step = GATHER_SEGMENT;
                if (m->segmentLeft) break;
                [[fallthrough]];  // an empty payload ends the segment now
            }
            case GATHER_SEGMENT: {
                if (m->segmentLeft) {
                    std::size_t n = src->bytes_in_buffer;
                    if (n > m->segmentLeft) n = m->segmentLeft;
                    if (!append(cinfo, m, src->next_input_byte, n)) return GATHER_FAILED;
                    src->next_input_byte += n;
                    src->bytes_in_buffer -= n;
                    m->segmentLeft -= n;
                    if (m->segmentLeft) break;
                }
                if (m->marker == DROPIN_SOS) {
                    ++m->scans;
                    m->inScan = true;
                    m->step = GATHER_ENTROPY;
                    if (stopAtSOS) return GATHER_REACHED_SOS;
                } else {
                    // A line count is of no use to libjpeg (a frame of no
                    // lines is an error before it), which skips it.
                    if (m->marker == DROPIN_DNL) m->size = m->segmentStart;
                    // libjpeg refuses the table when decoding starts, not here.
                    if (m->marker == DROPIN_DHT && !dc_symbols_fit(m)) m->badHuffTable = true;
                    m->step = GATHER_MARKER;
                }
                break;
            }
            case GATHER_ENTROPY: {
                // Copy up to and including the next 0xFF in one go.
                const JOCTET* p = src->next_input_byte;
                const std::size_t avail = src->bytes_in_buffer;
                const void* ff = std::memchr(p, 0xFF, avail);
                const std::size_t n =
                    ff ? static_cast<std::size_t>(static_cast<const JOCTET*>(ff) - p) + 1 : avail;
                if (!append(cinfo, m, p, n)) return GATHER_FAILED;
                src->next_input_byte += n;
                src->bytes_in_buffer -= n;
                if (ff) m->step = GATHER_EFF;
                break;
            }
            case GATHER_EFF: {
                const int code = take_byte(cinfo);
                if (code == 0xFF) {  // fill bytes before a marker
                    break;
                }
                if (code == 0 || (code >= JPEG_RST0 && code <= JPEG_RST0 + 7)) {
                    if (!append_byte(cinfo, m, code)) return GATHER_FAILED;
                    m->step = GATHER_ENTROPY;
                    break;
                }
                // A marker ends the scan's data; the 0xFF is copied already.
                m->inScan = false;
                --m->size;
                if (!note_scan_end(cinfo, m, m->size)) return GATHER_FAILED;
                // Handle the code as a marker between segments.
                m->step = GATHER_FF;
                src->next_input_byte--;
                src->bytes_in_buffer++;
                break;
            }
            default:
                return GATHER_FAILED;
        }
    }
}

int dropin_gather_all(j_decompress_ptr cinfo) {
    for (;;) {
        const DropinGatherEvent e = dropin_gather(cinfo, false);
        if (e == GATHER_REACHED_EOI) return JPEG_REACHED_EOI;
        if (e == GATHER_SUSPENDED || e == GATHER_FAILED) return JPEG_SUSPENDED;
    }
}

bool dropin_check_gathered_tables(j_decompress_ptr cinfo) {
    if (!cinfo->master->badHuffTable) return true;
    dropin_raise(common(cinfo), JERR_BAD_HUFF_TABLE);
    return false;
}

const unsigned char* dropin_gathered_data(j_decompress_ptr cinfo) { return cinfo->master->data; }
std::size_t dropin_gathered_size(j_decompress_ptr cinfo) { return cinfo->master->size; }
