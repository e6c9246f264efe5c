// The Huffman bit reader's out-of-line parts: the lookup tables, the
// careful refill and the symbol search where the lookup gives no answer.
#include <cstring>

#include "common/stream_window.h"
#include "decode/bit_reader.h"

// --- Lookup blocks ---------------------------------------------------------------

namespace {

// The table builder for one kind of table: compiled once for each, as its
// loop over every lookup index tests dc.
template <int dc>
VrJHuffDecTbl* new_dec_tbl(const VrJHuffTbl& tbl) {
    VrJHuffDecTbl* t = static_cast<VrJHuffDecTbl*>(vrj_alloc(1, sizeof(VrJHuffDecTbl)));
    std::memset(t, 0, sizeof(*t));
    tbl.BuildDecoderTbls(t->Values, t->ValOffset, t->MaxCode, t->Fast);
    const int bits = VrJLookBits;
    for (unsigned i = 0; i < VrJLookSize; ++i) {
        int len = t->Fast[i >> (bits - 8)].Length;
        int sym = t->Fast[i >> (bits - 8)].Symbol;
        // Lengths outside 1..8 cannot come from the table builder; such an
        // entry is treated as "no short code", as in the slow path, which
        // then searches from 9 bits on.
        if (len < 1 || len > 8) {
            len = 0;
            for (int l = 9; l <= bits; ++l) {
                const long code = static_cast<long>(i >> (bits - l));
                if (code <= t->MaxCode[l]) {
                    const long idx = code - t->ValOffset[l];
                    if (idx >= 0 && idx <= 255) {  // otherwise the slow path raises
                        len = l;
                        sym = t->Values[idx];
                    }
                    break;
                }
            }
            if (len == 0) continue;
        }
        t->Look[i] = static_cast<std::uint16_t>(len << 8 | sym);
        const int s = sym & 15;
        const int r = dc ? 0 : sym >> 4;
        if ((!dc && s == 0) || len + s > bits) continue;
        int value = 0;
        if (s) value = vrj_extend((i >> (bits - len - s)) & ((1u << s) - 1), s);
        t->Fused[i] = static_cast<std::int32_t>((static_cast<std::uint32_t>(value) & 0xFFFF) << 16 |
                                                static_cast<std::uint32_t>(r) << 8 |
                                                static_cast<std::uint32_t>(len + s));
    }
    t->Overrun = VrJHuffDecTbl::kNoOverrun;
    return t;
}

}  // namespace

VrJHuffDecTbl* vrj_new_dec_tbl(const VrJHuffTbl& tbl, int dc) {
    return dc ? new_dec_tbl<1>(tbl) : new_dec_tbl<0>(tbl);
}

void vrj_free_dec_tbl(VrJHuffDecTbl* tbl) { VrOperatorDelete(tbl); }

VrJDecTblSet::~VrJDecTblSet() {
    for (int i = 0; i < 4; ++i) vrj_free_dec_tbl(Ac[i]);
    for (int i = 0; i < 4; ++i) vrj_free_dec_tbl(Dc[i]);
}

void VrJDecTblSet::Check(int id, const VrJHuffTbl* const* tbls) {
    if (id < 0 || id > 3 || tbls == nullptr || tbls[id] == nullptr) VRJ_RAISE(VrJExcept_BadScan);
}

void VrJDecTblSet::Build(int dc, int slot, const VrJHuffTbl& tbl) {
    VrJHuffDecTbl*& t = dc ? Dc[slot] : Ac[slot];
    if (!t) t = vrj_new_dec_tbl(tbl, dc);
}

// --- Bit reader ------------------------------------------------------------------

bool vrj_ff_stuffed(VrJIStream* stream) {
    const unsigned char code = stream->GetByte();
    if (code == 0x00) return true;
    stream->UngetByte(code);
    stream->UngetByte(0xFF);
    return false;
}

VrJBitsSym vrj_refill_careful(std::uint64_t acc, int count, VrJIStream* stream) {
    while (count <= 56) {
        if (VrJIStreamWindow::Pos(*stream) >= VrJIStreamWindow::End(*stream) && count > 24) break;
        const unsigned b = stream->GetByte();
        if (b == 0xFF) {
            if (VrJIStreamWindow::Pos(*stream) >= VrJIStreamWindow::End(*stream) && count > 24) {
                stream->UngetByte(0xFF);  // its follower needs a refill: later
                break;
            }
            if (!vrj_ff_stuffed(stream)) break;
        }
        acc |= static_cast<std::uint64_t>(b) << (56 - count);
        count += 8;
    }
    return {acc, count, 0};
}

// T.81 F.2.2.3 DECODE, entered where the lookup gave no answer.
VrJBitsSym vrj_huff_slow(const VrJHuffDecTbl* t, std::uint64_t acc, int count, VrJIStream* stream) {
    VrJBits b(acc, count, stream);
    if (b.Count >= 16) {
        // The lookup found no code of up to VrJLookBits bits (none of up to 8
        // bits is what the search needs). With 16 bits at hand the length is
        // found without taking bits one at a time.
        const long peek = static_cast<long>(b.Peek16());
        for (int l = 9; l <= 16; ++l) {
            const long code = peek >> (16 - l);
            if (code <= t->MaxCode[l]) {
                b.Skip(l);
                const long idx = code - t->ValOffset[l];
                if (idx < 0 || idx > 255) VRJ_RAISE(VrJExcept_HuffErr);
                return {b.Acc, b.Count, t->Values[idx]};
            }
        }
        // No code of up to 16 bits: the search takes one more bit first.
        b.Skip(16);
        b.Get(1);
        VRJ_RAISE(VrJExcept_HuffErr);
    }
    // Fewer than 16 bits before a marker: the zero-padded 8-bit lookup counts
    // only if its code lies wholly within the bits that are there.
    const VrJFastTblEntry& f = t->Fast[b.Peek8()];
    if (f.Length != 0 && f.Length <= b.Count) {
        b.Skip(f.Length);
        return {b.Acc, b.Count, f.Symbol};
    }
    int l = b.Count >= 8 ? 9 : b.Count + 1;
    long code = static_cast<long>(b.Get(l));
    while (l < 17 && code > t->MaxCode[l]) {
        ++l;
        code = (code << 1) | static_cast<long>(b.Get(1));  // refills only at count 0
    }
    if (l >= 17) VRJ_RAISE(VrJExcept_HuffErr);
    const long idx = code - t->ValOffset[l];
    // Only a table with more codes than its lengths allow gets here.
    if (idx < 0 || idx > 255) VRJ_RAISE(VrJExcept_HuffErr);
    return {b.Acc, b.Count, t->Values[idx]};
}
