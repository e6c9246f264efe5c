// Huffman encoder base: bit writer state, restarts, pieces, statistics and
// output modes, the tables, DHT and SOS writing.
#include <algorithm>
#include <cstring>

#include "encode/entropy_encoder.h"
#include "encode/marker_writer.h"

// ---------------------------------------------------------------------------
// Abstract encoder and encoder tables
// ---------------------------------------------------------------------------

VrJEnthropyEncoder::~VrJEnthropyEncoder() {}

// Memory from vrj_alloc must go back through VrOperatorDelete, so the class replaces both
// operators as a pair.
void* VrJEnthropyEncoder::operator new(std::size_t size) { return vrj_alloc(size, 1); }

void VrJEnthropyEncoder::operator delete(void* p) { VrOperatorDelete(p); }

void* VrJHuffEncTbl::operator new(std::size_t size) { return vrj_alloc(size, 1); }

void VrJHuffEncTbl::operator delete(void* p) { VrOperatorDelete(p); }

// A shared raise for values that have no Huffman code, such as an AC size above 15.
void vrj_enc_no_code() { VRJ_RAISE(VrJExcept_Internal); }

// ---------------------------------------------------------------------------
// VrJHuffEncoder
// ---------------------------------------------------------------------------

VrJHuffEncoder::VrJHuffEncoder(const VrJScanInfo& scan, unsigned short restart, VrJOStream* stream)
    : m_tbls(),
      m_counts(),
      m_scan(scan),
      m_mode(0),
      m_stream(stream),
      m_restart(restart),
      m_restartsToGo(static_cast<std::uint32_t>(restart) + 1),
      m_nextRestart(0) {
    // Checked before anything is allocated. Later loops over CompNumber index arrays of four
    // without testing it again.
    if (m_scan.CompNumber < 1 || m_scan.CompNumber > 4) VRJ_RAISE(VrJExcept_Internal);
    m_writer.Acc = 0;
    m_writer.Count = 0;
    m_writer.Stream = stream;
    m_writer.Stage = m_stage;
    // Out equal to the start of the stage means that no bytes are staged.
    m_writer.Out = m_stage;
}

// The encoder owns its tables and count arrays. A slot is null when the scan doesn't use that id,
// and every count slot is null once output has begun.
VrJHuffEncoder::~VrJHuffEncoder() {
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id) {
            delete m_tbls[c][id];
            VrOperatorDelete(m_counts[c][id]);
        }
}

// Marks a table id as used by this scan. The count array is the mark: SetTbls and BuildOptimalTbls
// make tables only for ids that have one. ac is the class index, 0 for DC and 1 for AC.
void VrJHuffEncoder::use_table(int ac, int id) {
    if (id < 0 || id > 3) VRJ_RAISE(VrJExcept_Internal);
    unsigned long*& c = m_counts[ac][id];
    // Components with the same id share one array, so a second call must keep the first one's
    // counts.
    if (c) return;
    c = static_cast<unsigned long*>(vrj_alloc(256, sizeof(unsigned long)));
    std::memset(c, 0, 256 * sizeof(unsigned long));
}

// Turns a counting encoder into a writing one. The second pass codes the scan from its start, so
// predictors, runs, restart countdown and bit writer all go back to their starting state. Both
// passes then form the same symbols, and each symbol met has a code.
void VrJHuffEncoder::begin_output() {
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id) {
            VrOperatorDelete(m_counts[c][id]);
            // Null keeps the destructor from freeing the array a second time.
            m_counts[c][id] = nullptr;
        }
    m_mode = 1;
    reset_state();
    on_output();
    m_nextRestart = 0;
    // One more than the interval, because the countdown also runs before unit 0, where no marker
    // is due. With an interval of 4 it goes 5, 4, 3, 2, 1 and reaches 0 before unit 4.
    m_restartsToGo = static_cast<std::uint32_t>(m_restart) + 1;
    m_writer.Acc = 0;
    m_writer.Count = 0;
    m_writer.Out = m_writer.Stage;
}

void VrJHuffEncoder::BeginPiece(std::uint32_t, const short*, VrJPieceLog*) {
    VRJ_RAISE(VrJExcept_Internal);
}

// Starts coding in mid-scan, after the given number of units. When writing, a log is required and
// must hold the encoder's own stream, since EndPiece takes the piece's size from it. When
// counting, the log may be null.
void VrJHuffEncoder::begin_piece(std::uint64_t units, VrJPieceLog* log) {
    if (m_mode && (!log || log->Stream != m_stream)) VRJ_RAISE(VrJExcept_Internal);
    m_piece = log;
    if (log) {
        log->Stream->Clear();
        log->Restarted = false;
        log->HeadBytes = 0;
        log->HeadBits = log->TailBits = 0;
        log->HeadCount = log->TailCount = 0;
    }
    reset_state();
    // Counted down before every unit: a marker before units R, 2R, ...
    if (units == 0 || m_restart == 0) {
        m_restartsToGo = static_cast<std::uint32_t>(m_restart) + 1;
        m_nextRestart = 0;
    } else {
        const std::uint64_t r = m_restart;
        // With r = 4 and units = 8, this gives 4 - 7 % 4 = 1, so the marker falls before the very
        // next unit. With units = 5 it gives 4, so unit 8 gets it.
        m_restartsToGo = static_cast<std::uint32_t>(r - (units - 1) % r);
        // Marker numbers cycle through 0 to 7. For r = 4 and units = 8, 7 / 4 = 1: marker 0 went
        // before unit 4 and marker 1 is next.
        m_nextRestart = static_cast<unsigned short>(((units - 1) / r) & 7);
    }
    m_writer.Acc = 0;
    m_writer.Count = 0;
    m_writer.Out = m_writer.Stage;
}

// Closes a piece without padding it. Bits that don't fill a byte go to the log as the tail, so
// that pieces can be joined at bit level. Staged bytes must reach the stream before its size is
// read.
void VrJHuffEncoder::EndPiece() {
    if (m_mode && m_piece) {
        m_writer.Emit();
        m_writer.FlushStage();
        m_stream->Flush();
        // Without a restart marker the whole piece is head. Runs recorded by VrJScanStream::Repeat
        // are not part of this size.
        if (!m_piece->Restarted) m_piece->HeadBytes = m_piece->Stream->Size();
        m_piece->TailCount = m_writer.Count;
        m_piece->TailBits = static_cast<std::uint32_t>(m_writer.Acc & 0xFF);
    }
    m_piece = nullptr;
    m_writer.Acc = 0;
    m_writer.Count = 0;
    m_writer.Out = m_writer.Stage;
}

// Adds the statistics of another encoder of the same scan. This must happen before the tables are
// built, because begin_output frees the counts.
void VrJHuffEncoder::AddCounts(const VrJHuffEncoder& other) {
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id) {
            unsigned long* dst = m_counts[c][id];
            const unsigned long* src = other.m_counts[c][id];
            // Raises if just one side uses the id: the two encoders then don't describe the same
            // scan.
            if (!dst != !src) VRJ_RAISE(VrJExcept_Internal);
            if (dst)
                for (int s = 0; s < 256; ++s) dst[s] += src[s];
        }
}

namespace {

// Builds the lookup forms of one table; the caller owns the result. Symbols without a code of 1 to
// 16 bits are skipped.
VrJHuffEncTbl* make_table(const VrJHuffTbl& t) {
    VrJHuffEncTbl* e = new VrJHuffEncTbl(t);
    unsigned short code[256] = {};
    int size[256] = {};
    e->Table.BuildEncoderTbls(code, size);
    for (int s = 0; s < 256; ++s)
        if (size[s] > 0 && size[s] <= 16) {
            // Length in the high half, code in the low half: code 1010 of 4 bits becomes 0x4000A.
            e->Packed[s] = static_cast<std::uint32_t>(size[s]) << 16 | code[s];
            // A low nibble of 0 means that no value bits follow, so there is nothing to merge with
            // the code.
            if ((s & 15) == 0) continue;
            // Leaves room below the code for the value bits, so code and value can go out in one
            // put. The longest is 16 + 15 = 31 bits, which fits the 32-bit entry.
            const std::uint32_t shifted = static_cast<std::uint32_t>(code[s]) << (s & 15);
            e->AcCode[s] = shifted;
            // The extra 1 << size offsets a negative value. For -3 with size 2, adding -3 - 1 = -4
            // to the extra 4 leaves value bits 00, the code for -3, without borrowing from the
            // Huffman code.
            e->AcCode[VrJHuffEncTbl::AcNegative + s] = shifted + (1u << (s & 15));
            e->AcSize[s] = static_cast<unsigned char>(size[s] + (s & 15));
            e->AcSize[VrJHuffEncTbl::AcNegative + s] = e->AcSize[s];
        }
    return e;
}

}  // namespace

// In statistics mode, the ids in use are those with count arrays.
void VrJHuffEncoder::SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    const VrJHuffTbl* const* src[2] = {dc, ac};
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id)
            if (m_counts[c][id] && !src[c][id]) VRJ_RAISE(VrJExcept_Internal);
    // Tables are made only after every id has passed the check above, so a missing one raises
    // before any slot is filled.
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id)
            if (m_counts[c][id]) m_tbls[c][id] = make_table(*src[c][id]);
    // Must come last: it frees the count arrays that the loops use to find the ids.
    begin_output();
}

// Makes the tables from this scan's own counts. FinishScan has to run first in statistics mode,
// because an end-of-band run still pending is counted only there.
void VrJHuffEncoder::BuildOptimalTbls() {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id)
            if (m_counts[c][id]) m_tbls[c][id] = make_table(VrJHuffTbl(m_counts[c][id]));
    begin_output();
}

// DHT segments of this scan's tables of one class that differ from written[id].
void VrJHuffEncoder::WriteTbls(VrJHuffTbl** written, int ac) {
    if (!m_mode) VRJ_RAISE(VrJExcept_Internal);
    ac = ac ? 1 : 0;
    // The segments go straight to the stream, so staged bytes must leave first to keep their
    // order.
    m_writer.FlushStage();
    for (int id = 0; id < 4; ++id) {
        if (!m_tbls[ac][id]) continue;
        const VrJHuffTbl& t = m_tbls[ac][id]->Table;
        // A decoder keeps a table until its slot is redefined, so an equal one need not be sent
        // again.
        if (written[id] && *written[id] == t) continue;
        vrj_put_dht(m_stream, t, id, ac);
        // The caller owns written[] and carries it from scan to scan; it holds copies, which
        // outlive this encoder's tables.
        if (written[id])
            *written[id] = t;
        else
            written[id] = new VrJHuffTbl(t);
    }
}

// Comes after WriteTbls, since entropy-coded data follows the SOS segment directly.
void VrJHuffEncoder::WriteScanHeader() {
    m_writer.FlushStage();
    vrj_put_sos(m_stream, m_scan);
}

// The pending run goes out before the padding, which ends the last byte. In statistics mode only
// the run is counted.
void VrJHuffEncoder::FinishScan() {
    flush_pending();
    if (m_mode) m_writer.Pad();
}

// Remembers the state before a group of like units, for end_repeat to compare with. Only arrays in
// use are saved, packed in class and id order, and end_repeat must walk them in the same order.
void VrJHuffEncoder::begin_repeat(const VrJBitWriter& w, RepeatMark* mark) const {
    mark->Count = w.Count;
    mark->Acc = w.Acc;
    if (m_mode) return;
    int k = 0;
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id)
            if (m_counts[c][id])
                std::memcpy(mark->Counts[k++], m_counts[c][id], 256 * sizeof(long));
}

// Adds the group coded since begin_repeat another times times. Returns the number added: times, or
// 0 when the output can't be copied and the caller has to code the units itself.
std::uint64_t VrJHuffEncoder::end_repeat(VrJBitWriter& w, const RepeatMark& mark,
                                         std::uint64_t times) {
    if (times == 0) return 0;
    if (!m_mode) {
        int k = 0;
        for (int c = 0; c < 2; ++c)
            for (int id = 0; id < 4; ++id) {
                unsigned long* counts = m_counts[c][id];
                if (!counts) continue;
                // The difference is what one group added. A count of 10 before and 13 after, with
                // times = 5, becomes 13 + 3 * 5 = 28.
                for (int s = 0; s < 256; ++s) counts[s] += (counts[s] - mark.Counts[k][s]) * times;
                ++k;
            }
        return times;
    }
    // The eight units' bytes lie in the stage; the bits after them must be
    // those after the bytes before, or the units were not alike.
    w.Emit();
    // Only the low Count bits of Acc are pending. Eight units of equal length always fill whole
    // bytes, for example 8 * 6 bits = 6 bytes, so an exact repeat leaves Count as it was.
    const std::uint64_t low = (std::uint64_t(1) << w.Count) - 1;
    const std::size_t n = static_cast<std::size_t>(w.Out - w.Stage);
    if (w.Count != mark.Count || ((w.Acc ^ mark.Acc) & low) != 0 || n == 0) return 0;
    // Twice the stage, for the case where every byte is 0xFF and needs a zero after it.
    unsigned char stuffed[2 * VrJBitWriter::StageSize];
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        stuffed[m++] = w.Stage[i];
        // The copies bypass the stage, so the zero after 0xFF is put in here.
        if (w.Stage[i] == 0xFF) stuffed[m++] = 0;
    }
    // The group already coded goes out before its copies.
    w.FlushStage();
    vrj_put_repeated(w.Stream, stuffed, m, times);
    return times;
}

// A scan stream only records the run, while other streams receive the bytes in full.
void vrj_put_repeated(VrJOStream* s, const unsigned char* p, std::size_t n, std::uint64_t times) {
    if (VrJScanStream* scan = dynamic_cast<VrJScanStream*>(s)) return scan->Repeat(p, n, times);
    // Elsewhere as large writes of many copies.
    unsigned char chunk[16384];
    // For n = 6, 2730 copies fit in the chunk, so times = 6000 takes writes of 2730, 2730 and 540
    // copies.
    const std::uint64_t per = sizeof chunk / n;
    const std::uint64_t fill = times < per ? times : per;
    for (std::uint64_t i = 0; i < fill; ++i) std::memcpy(chunk + i * n, p, n);
    while (times > 0) {
        const std::uint64_t k = times < fill ? times : fill;
        s->Write(chunk, static_cast<unsigned long>(k * n));
        times -= k;
    }
}

void VrJScanStream::Repeat(const unsigned char* p, std::size_t n, std::uint64_t times) {
    if (n == 0 || times == 0) return;
    // Size() must include all bytes written so far, as it becomes the run's position.
    Flush();
    const std::size_t at = Size();
    // A run right after one of the same string makes it longer.
    if (!m_runs.empty()) {
        Run& last = m_runs.back();
        // An equal position means that no ordinary bytes came between the two runs.
        if (last.At == at && last.Bytes == n &&
            std::memcmp(m_patterns.data() + last.Pattern, p, n) == 0) {
            last.Times += times;
            return;
        }
    }
    // The pattern is kept as an offset, because m_patterns may move when it grows. The run's bytes
    // never enter the ordinary data.
    m_runs.push_back(Run{at, m_patterns.size(), n, times});
    m_patterns.insert(m_patterns.end(), p, p + n);
}

// Weaves the runs back between the ordinary bytes. With 100 bytes and a run at 40, it writes bytes
// 0 to 39, the run, then 40 to 99. If dest is a scan stream too, the run stays a run there.
void VrJScanStream::do_copy(VrJOStream* dest) const {
    std::size_t at = 0;
    for (const Run& r : m_runs) {
        if (r.At > at) dest->Write(Data() + at, static_cast<unsigned long>(r.At - at));
        at = r.At;
        vrj_put_repeated(dest, m_patterns.data() + r.Pattern, r.Bytes, r.Times);
    }
    if (Size() > at) dest->Write(Data() + at, static_cast<unsigned long>(Size() - at));
}

VrJHuffMcuEncoder::VrJHuffMcuEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                                     const VrJEncCompEntry* entries, unsigned short restart,
                                     VrJOStream* stream)
    : VrJHuffEncoder(scan, restart, stream),
      m_mcuStride(mcuStride),
      m_mcuCount(mcuCount),
      m_entries() {
    // The entries are copied, so the caller's array may go away. The base constructor has already
    // limited CompNumber to 4.
    for (int i = 0; i < m_scan.CompNumber; ++i) m_entries[i] = entries[i];
}

VrJHuffCompEncoder::VrJHuffCompEncoder(int mcuStride, int blocksPerRow, int blockRows,
                                       int firstCoef, int h, int v, const VrJScanInfo& scan,
                                       unsigned short restart, VrJOStream* stream)
    : VrJHuffEncoder(scan, restart, stream),
      m_mcuStride(mcuStride),
      m_blocksPerRow(blocksPerRow),
      m_blockRows(blockRows),
      m_blockRowsLeft(blockRows),
      m_firstCoef(firstCoef),
      m_h(h),
      m_v(v) {
    // seek_band divides by h, so zero must be ruled out here.
    if (h < 1 || v < 1) VRJ_RAISE(VrJExcept_Internal);
}

// Positions the encoder at an MCU row of a one-component scan and returns the blocks coded before
// it. It also finds the last block before that row in prev, the preceding row's coefficients, or
// gives null if there is none.
std::uint64_t VrJHuffCompEncoder::seek_band(std::uint32_t band, const short* prev,
                                            const short** last) {
    // The last MCU row may be short, so the count is capped: with v = 2 and 5 block rows, band 3
    // has 5 rows before it, not 6.
    const std::uint64_t before = std::min<std::uint64_t>(std::uint64_t(band) * m_v, m_blockRows);
    m_blockRowsLeft = m_blockRows - static_cast<int>(before);
    *last = nullptr;
    const std::uint64_t prevBefore = band > 0 ? std::uint64_t(band - 1) * m_v : 0;
    if (prev && before > prevBefore) {
        // The row before coded min(v, its rows left) block rows; its last
        // block is the last of the last of them.
        const int rows = static_cast<int>(std::min<std::uint64_t>(m_v, before - prevBefore));
        // An MCU stores its blocks row by row, h to a row and 64 coefficients each. With h = 2 and
        // 7 blocks per row, bx = 6 is the left block of MCU 3.
        const int bx = m_blocksPerRow - 1;
        *last = prev + m_firstCoef + (rows - 1) * m_h * 64 +
                static_cast<std::size_t>(bx / m_h) * m_mcuStride + (bx % m_h) * 64;
    }
    return before * static_cast<std::uint64_t>(m_blocksPerRow);
}

VrJScanInfo VrJHuffCompEncoder::one_comp(int id, int td, int ta, int ss, int se, int ah, int al) {
    VrJScanInfo s = {};
    s.CompNumber = 1;
    s.Comp[0].Id = id;
    s.Comp[0].Td = td;
    s.Comp[0].Ta = ta;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    return s;
}
