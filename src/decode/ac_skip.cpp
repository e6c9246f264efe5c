// The skip tables of scaled decoding's AC path.
#include "decode/ac_skip.h"

#include <cstring>

#include "common/zigzag.h"
#include "decode/decode_options.h"
#include "decode/entropy_decoder.h"

namespace {
const std::uint64_t kSkipMinBlocks = 4096;
}  // namespace

VrJSkipTbl* vrj_new_skip_tbl(const VrJHuffDecTbl& ac) {
    VrJSkipTbl* t = static_cast<VrJSkipTbl*>(vrj_alloc(1, sizeof(VrJSkipTbl)));
    for (unsigned i = 0; i < VrJSkipSize; ++i) {
        int pos = 0, advance = 0, eob = 0;
        while (pos < VrJSkipBits) {
            const int avail = VrJSkipBits - pos;
            // The next bits as the decoder's lookup index, zero-padded: an
            // entry whose code fits in the bits at hand does not depend on
            // the padding.
            const unsigned rest = i & ((1u << avail) - 1);
            const unsigned idx = avail >= VrJLookBits ? rest >> (avail - VrJLookBits)
                                                      : rest << (VrJLookBits - avail);
            const unsigned e = ac.Look[idx];
            const int len = static_cast<int>(e >> 8);
            if (e <= 0xFF || len > avail) break;
            const int rs = static_cast<int>(e & 0xFF), s = rs & 15;
            if (s == 0 && rs != 0xF0) {
                pos += len;
                eob = 1;
                break;
            }
            const int next = advance + (s ? (rs >> 4) + 1 : 16);
            if (next > 63) break;
            pos += len + s;
            advance = next;
        }
        t->Entry[i] = static_cast<std::uint16_t>(pos ? advance << 8 | eob << 7 | pos : 0);
    }
    return t;
}

void vrj_free_skip_tbl(VrJSkipTbl* t) { VrOperatorDelete(t); }

int vrj_last_read_coef(int k) {
    int last = 0;
    for (int z = 0; z < 64; ++z)
        if (vrj_zigzag[z] / 8 < k && vrj_zigzag[z] % 8 < k) last = z;
    return last;
}

void vrj_output_drop_unread(VrJOutputPath& path, const VrJScanInfo& scan, VrJHuffDecoder* decoder) {
    path.ClearRead = true;  // only sequential scans come here
    int last[4];
    bool any = false;
    std::uint64_t blocks = 0;
    for (int i = 0; i < scan.CompNumber && i < 4; ++i) {
        const VrJOutputPlane& p = path.Planes[scan.Comp[i].Index];
        // A 4 x 4 transform reads up to index 24, most of a photo's data:
        // the stored part's symbol by symbol steps would cost more than the
        // pass over the rest saves (measured 5 % slower at 1/2), so those
        // blocks are decoded whole.
        // The 2 x 2 means read the odd frequencies up to 7 too.
        last[i] = !p.Used                                 ? 0
                  : p.K == 1 || (p.K == 2 && !path.Means) ? vrj_last_read_coef(p.K)
                                                          : 63;
        if (last[i] < 63) any = true;
        blocks += std::uint64_t(p.Width / static_cast<unsigned>(p.K)) * static_cast<unsigned>(p.V) *
                  path.Bands;
    }
    // A skip table takes about as long to build as passing over the AC
    // data of a few thousand blocks saves (measured: 25 us a table, 4 to
    // 14 ns a block): smaller scans store everything, with the same rows.
    if (any && blocks >= kSkipMinBlocks) decoder->DropUnread(last, &path.AllCoefs);
}

void vrj_clear_read_coefs(const VrJOutputPath& path, const int* blocks, int comps, short* band,
                          int mcuStride, unsigned mcus) {
    int first = 0;
    for (int c = 0; c < comps; first += 64 * blocks[c], ++c) {
        const VrJOutputPlane& p = path.Planes[c];
        if (!p.Used) continue;
        const int k = p.K;
        for (unsigned m = 0; m < mcus; ++m) {
            short* blk =
                band + static_cast<std::size_t>(m) * static_cast<std::size_t>(mcuStride) + first;
            for (int b = 0; b < blocks[c]; ++b, blk += 64) {
                switch (k) {
                    case 1:
                        blk[0] = 0;
                        break;
                    case 2:
                        blk[0] = blk[1] = blk[8] = blk[9] = 0;
                        break;
                    case 4:
                        for (int r = 0; r < 4; ++r) std::memset(blk + 8 * r, 0, 4 * sizeof(short));
                        break;
                    default:
                        std::memset(blk, 0, 64 * sizeof(short));
                }
            }
        }
    }
}
