// Speculative decoding of a sequential scan without restart markers; see
// speculative_scan.h.
#include "decode/speculative_scan.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "common/stream_window.h"
#include "common/thread_pool.h"
#include "common/zigzag.h"
#include "decode/entropy_decoder.h"

VrJSpecState VrJSpecState::Of(std::uint64_t next, std::uint64_t acc, int count) {
    VrJSpecState s{};
    const int whole = count >> 3;
    s.R = static_cast<std::uint8_t>(count & 7);
    std::uint64_t end = next;
    // A held 0xFF came with its stuffed zero.
    for (int j = 0; j < whole; ++j) end -= ((acc >> (8 * j)) & 0xFF) == 0xFF ? 2 : 1;
    s.End = end;
    s.Low = s.R ? static_cast<std::uint8_t>((acc >> (8 * whole)) & ((1u << s.R) - 1)) : 0;
    s.Valid = true;
    return s;
}

namespace {

// Blocks at a share's start whose states are kept: far more than the
// resynchronisation takes.
const int kEarly = 1024;

// One block as the sequential decoder consumes it (the same loops, into a
// scratch block); raises where the decoder would.
VRJ_HOT_INLINE void skim_block(VrJBits& b, const VrJHuffDecTbl* dc, const VrJHuffDecTbl* ac,
                               short& pred, short* scratch) {
    pred = static_cast<short>(pred + b.DecodeDC(dc));
    vrj_decode_ac(b, scratch, ac, vrj_zigzag, VrJSeqBand());
}

// Where a reader stands.
VrJSpecState state_of(const VrJBits& b) {
    return VrJSpecState::Of(VrJIStreamWindow::Offset(*b.Stream),
                            b.Count > 0 ? b.Acc >> (64 - b.Count) : 0, b.Count);
}

struct Early {
    std::uint64_t Key;  // End * 8 - R: the next bit's place
    std::uint64_t N;    // blocks before it, from the share's start
    short Pred[4];      // predictions relative to the share's start
    int B;              // block position in the MCU
};

// Up to 4096 marks from the shares' budget.
std::size_t take(std::atomic<std::size_t>& budget) {
    std::size_t left = budget.load(std::memory_order_relaxed), n;
    do {
        n = left < 4096 ? left : 4096;
    } while (n > 0 && !budget.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
    return n;
}

struct Share;

struct Job : VrJTask {
    Share* Of = nullptr;
    void Run() override;
};

}  // namespace

struct VrJSpecIndex::Impl {
    VrJSpecIndex* Owner = nullptr;
    std::vector<VrJSpecState>* Out = nullptr;  // the owner's
    VrJSpecLayout Layout;
    std::vector<Share> Shares;
    std::atomic<std::size_t> Budget{0};
    std::atomic<int> Pending{0};  // share tasks still to end
    std::uint32_t RowMcus = 0, Rows = 0;
    const std::atomic<bool>* Stop = nullptr;
    VrJThreadPool* Pool = nullptr;
    VrJTaskGroup Group;
    bool Recording = false;  // the second pass runs (set by the last share of the first)

    void share_done();
    void chain();
};

namespace {

struct Share {
    enum Mode { kSync, kRecord };
    VrJSpecIndex::Impl* Of = nullptr;
    // Copies of the tables: a wrong guess may note runs past a block's end
    // in them, which the scan's own decoder would record.
    std::vector<VrJHuffDecTbl> Tbl;
    const VrJHuffDecTbl* Dc[10] = {};
    const VrJHuffDecTbl* Ac[10] = {};
    std::unique_ptr<VrJIStream> Stream;  // the search's
    std::unique_ptr<VrJIStream> Again;   // kRecord's
    std::uint64_t First = 0;             // the share's first byte
    std::uint64_t From = 0;              // where its search began (moved on where a guess failed)
    std::uint64_t Limit = 0;             // the next share's first byte
    int Index = 0;
    Mode What = kSync;
    // The first blocks' states (every share but the first), complete once
    // ListReady is set.
    std::vector<Early> List;
    std::atomic<bool> ListReady{false};
    // The share whose list it met, the entry, and its own count and
    // predictions there; Target -1: none met.
    int Target = -1;
    std::size_t Entry = 0;
    std::uint64_t N = 0;
    short Pred[4] = {};
    // kRecord, from the chaining: this share's absolute block count at its
    // start, its prediction offsets, from which relative block on it is
    // true, where it stops.
    bool True = false;
    std::uint64_t Base = 0;
    short Off[4] = {};
    std::uint64_t ValidFrom = 0, Stop = 0;
    // The state at each MCU start (predictions relative) while the shares'
    // budget lasts; past it the kRecord pass finds them. In chunks, so that
    // growing never holds twice the states.
    std::deque<VrJSpecState> Marks;
    bool Overflow = false;
    Job Task;

    Share() = default;
    Share(Share&&) = delete;

    void Run() {
        try {
            run();
        } catch (...) {
            // A fault of the stream only ends this share's search.
        }
        ListReady.store(true, std::memory_order_release);
    }

    bool stopped() const { return Of->Stop && Of->Stop->load(std::memory_order_relaxed); }

    // Reads on to byte `to`; past a stuffed zero, where a decoder would
    // begin. False where a marker stands there.
    static bool seek(VrJIStream& in, std::uint64_t to) {
        unsigned char buf[1024];
        unsigned char last = 0;
        std::uint64_t at = VrJIStreamWindow::Offset(in);
        if (at > to) return false;
        if (at == to) return true;
        while (at < to) {
            const std::uint64_t want = std::min<std::uint64_t>(sizeof buf, to - at);
            const unsigned long got = in.Read(buf, static_cast<unsigned long>(want));
            if (got == 0) return false;
            at += got;
            last = buf[got - 1];
        }
        return last != 0xFF || in.GetByte() == 0;
    }

    // On the host's thread, before the decoders run (they note runs past a
    // block's end in their own tables); kept for both passes.
    void copy_tables() {
        const VrJHuffDecTbl** dc = Dc;
        const VrJHuffDecTbl** ac = Ac;
        const VrJSpecLayout& g = Of->Layout;
        // One copy of each table (at most eight: four of each kind).
        const VrJHuffDecTbl* orig[20];
        Tbl.clear();
        Tbl.reserve(2 * static_cast<std::size_t>(g.Blocks));  // no reallocation below
        auto copy = [&](const VrJHuffDecTbl* t) -> const VrJHuffDecTbl* {
            for (std::size_t i = 0; i < Tbl.size(); ++i)
                if (orig[i] == t) return &Tbl[i];
            orig[Tbl.size()] = t;
            Tbl.push_back(*t);
            Tbl.back().Overrun = VrJHuffDecTbl::kNoOverrun;
            return &Tbl.back();
        };
        for (int i = 0; i < g.Blocks; ++i) {
            dc[i] = copy(g.Dc[i]);
            ac[i] = copy(g.Ac[i]);
        }
    }

    // The search (kSync) from the share's start: a share but the first
    // whose first blocks meet a fault starts again after it, within the
    // share (no MCU begins where it started); once they decode, its list is
    // ready. The second pass (kRecord) replays the found start.
    void run() {
        const VrJHuffDecTbl* const* dc = Dc;
        const VrJHuffDecTbl* const* ac = Ac;
        VrJIStream& in = What == kRecord ? *Again : *Stream;
        for (;;) {
            if (stopped() || (Index > 0 && (From >= Limit || !seek(in, From)))) return;
            try {
                walk(in, dc, ac);
                return;
            } catch (...) {
                if (What == kRecord || Index == 0 || ListReady.load(std::memory_order_relaxed))
                    throw;
            }
            From = std::max<std::uint64_t>(VrJIStreamWindow::Offset(in), From) + 1;
            List.clear();
            Of->Budget.fetch_add(Marks.size(), std::memory_order_relaxed);
            Marks = std::deque<VrJSpecState>();
            Overflow = false;
        }
    }

    void walk(VrJIStream& in, const VrJHuffDecTbl* const* dc, const VrJHuffDecTbl* const* ac) {
        const VrJSpecLayout& g = Of->Layout;
        VrJBits b(0, 0, &in);
        short scratch[64];
        std::size_t have = 0;  // marks taken from the budget, not yet used
        short pred[4] = {};
        std::uint64_t n = 0;
        int blk = 0;
        int target = Index + 1;
        std::vector<Share>& all = Of->Shares;
        const int shares = static_cast<int>(all.size());
        const std::uint64_t mcuBlocks = static_cast<std::uint64_t>(g.Blocks);
        const bool listing = What == kSync && Index > 0;
        for (;;) {
            if ((n & 4095) == 0 && stopped()) return;
            if (What == kSync) {
                if (listing && n <= static_cast<std::uint64_t>(kEarly)) {
                    if (n == static_cast<std::uint64_t>(kEarly)) {
                        ListReady.store(true, std::memory_order_release);
                    } else {
                        const VrJSpecState st = state_of(b);
                        List.push_back(
                            {st.End * 8 - st.R, n, {pred[0], pred[1], pred[2], pred[3]}, blk});
                    }
                }
                if (blk == 0 && !Overflow) {
                    if (have == 0) have = take(Of->Budget);
                    if (have > 0) {
                        --have;
                        VrJSpecState st = state_of(b);
                        for (int i = 0; i < 4; ++i) st.Pred[i] = pred[i];
                        Marks.push_back(st);
                    } else {
                        Overflow = true;
                        Marks = std::deque<VrJSpecState>();
                    }
                }
                while (target < shares) {
                    Share& t = all[static_cast<std::size_t>(target)];
                    // Not there yet (the next bit lies before the stream's
                    // position). Its start moves on only before its list is
                    // ready: till then the first one is compared.
                    if (VrJIStreamWindow::Offset(*b.Stream) <= t.First) break;
                    const VrJSpecState st = state_of(b);
                    if (st.End <= t.First) break;
                    // Its list is built in far less time than this share
                    // took to get here; waits only where its task began
                    // late (or moved its start on).
                    while (!t.ListReady.load(std::memory_order_acquire)) {
                        if (stopped()) return;
                        std::this_thread::yield();
                    }
                    if (st.End <= t.From) break;
                    const std::uint64_t key = st.End * 8 - st.R;
                    if (t.List.empty() || key > t.List.back().Key) {
                        ++target;  // passed its list without meeting it
                        continue;
                    }
                    const auto it =
                        std::lower_bound(t.List.begin(), t.List.end(), key,
                                         [](const Early& e, std::uint64_t k) { return e.Key < k; });
                    if (it != t.List.end() && it->Key == key && it->B == blk) {
                        Target = target;
                        Entry = static_cast<std::size_t>(it - t.List.begin());
                        N = n;
                        for (int i = 0; i < 4; ++i) Pred[i] = pred[i];
                        if (listing && n < static_cast<std::uint64_t>(kEarly))
                            ListReady.store(true, std::memory_order_release);
                        return;
                    }
                    break;
                }
            } else {
                if (n >= Stop) return;
                if (blk == 0 && n >= ValidFrom) {
                    const std::uint64_t mcu = (Base + n) / mcuBlocks;
                    if (mcu % Of->RowMcus == 0 && mcu / Of->RowMcus < Of->Rows) {
                        VrJSpecState st = state_of(b);
                        for (int i = 0; i < 4; ++i)
                            st.Pred[i] = static_cast<short>(pred[i] + Off[i]);
                        (*Of->Out)[static_cast<std::size_t>(mcu / Of->RowMcus)] = st;
                    }
                }
            }
            skim_block(b, dc[blk], ac[blk], pred[g.Slot[blk]], scratch);
            ++n;
            if (++blk == g.Blocks) blk = 0;
        }
    }
};

void Job::Run() {
    Share& s = *Of;
    s.Run();
    s.Of->share_done();
}

}  // namespace

// The last share to end chains the counts from the left, places the marks
// and starts the second pass where it is needed; the last task to end
// says the index is ready.
void VrJSpecIndex::Impl::share_done() {
    if (Pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (!Recording) {
        chain();
        int record = 0;
        for (Share& s : Shares) {
            s.Stream.reset();
            if (s.True && s.Overflow && s.Again && !(Stop && Stop->load())) {
                s.What = Share::kRecord;
                ++record;
            }
        }
        if (record > 0) {
            Recording = true;
            Pending.store(record, std::memory_order_relaxed);
            for (Share& s : Shares)
                if (s.What == Share::kRecord) Pool->Submit(Group, s.Task);
            return;
        }
    }
    for (Share& s : Shares) s.Again.reset();
    Owner->m_ready.store(true, std::memory_order_release);
}

void VrJSpecIndex::Impl::chain() {
    std::vector<VrJSpecState>& out = Owner->m_out;
    const std::uint64_t mcuBlocks = static_cast<std::uint64_t>(Layout.Blocks);
    const std::uint64_t blocks = std::uint64_t(RowMcus) * Rows * mcuBlocks;
    // From the left: the true path, its counts and predictions.
    Shares[0].True = true;
    for (std::size_t k = 0; k < Shares.size(); ++k) {
        Share& s = Shares[k];
        s.Stop = blocks;
        if (!s.True || s.Target < 0) continue;
        const std::uint64_t abs = s.Base + s.N;  // the meeting point, absolute
        s.Stop = s.N;
        Share& t = Shares[static_cast<std::size_t>(s.Target)];
        const Early& e = t.List[s.Entry];
        if (abs < e.N || abs >= blocks) continue;
        t.True = true;
        t.Base = abs - e.N;
        t.ValidFrom = e.N;
        for (int i = 0; i < 4; ++i) t.Off[i] = static_cast<short>(s.Off[i] + s.Pred[i] - e.Pred[i]);
    }
    // The band starts among the marks kept.
    for (Share& s : Shares) {
        if (!s.True || s.Overflow) continue;
        for (std::size_t i = 0; i < s.Marks.size(); ++i) {
            const std::uint64_t n = i * mcuBlocks;
            if (n < s.ValidFrom || n >= s.Stop) continue;
            const std::uint64_t mcu = (s.Base + n) / mcuBlocks;
            if (mcu % RowMcus != 0 || mcu / RowMcus >= Rows) continue;
            VrJSpecState st = s.Marks[i];
            for (int j = 0; j < 4; ++j) st.Pred[j] = static_cast<short>(st.Pred[j] + s.Off[j]);
            out[static_cast<std::size_t>(mcu / RowMcus)] = st;
        }
        s.Marks = std::deque<VrJSpecState>();
    }
}

VrJSpecIndex::VrJSpecIndex() = default;
VrJSpecIndex::~VrJSpecIndex() = default;

bool VrJSpecIndex::Start(const VrJSpecLayout& layout, VrJIStream* data, std::uint64_t dataEnd,
                         std::uint32_t mcusPerRow, std::uint32_t rows, int shares,
                         std::size_t memory, VrJThreadPool& pool, const std::atomic<bool>* stop) {
    m_out.assign(rows, VrJSpecState{});
    const std::uint64_t start = VrJIStreamWindow::Offset(*data);
    if (shares < 2 || dataEnd <= start || layout.Blocks < 1 || layout.Blocks > 10 ||
        mcusPerRow == 0)
        return false;
    m_impl.reset(new Impl);
    Impl& im = *m_impl;
    im.Owner = this;
    im.Out = &m_out;
    im.Layout = layout;
    im.RowMcus = mcusPerRow;
    im.Rows = rows;
    im.Stop = stop;
    im.Pool = &pool;
    im.Budget.store(memory / (sizeof(VrJSpecState) + 8));
    im.Shares = std::vector<Share>(static_cast<std::size_t>(shares));
    const std::uint64_t size = dataEnd - start;
    for (int k = 0; k < shares; ++k) {
        Share& s = im.Shares[static_cast<std::size_t>(k)];
        s.Of = &im;
        s.Index = k;
        s.First = s.From =
            start + size * static_cast<std::uint64_t>(k) / static_cast<std::uint64_t>(shares);
        s.Limit =
            start + size * static_cast<std::uint64_t>(k + 1) / static_cast<std::uint64_t>(shares);
        s.ListReady.store(k == 0, std::memory_order_relaxed);
        // On this thread: a host's stream need not be cloned elsewhere.
        s.Stream.reset(data->Clone());
        s.Again.reset(data->Clone());
        s.Task.Of = &s;
        s.copy_tables();
    }
    im.Pending.store(shares, std::memory_order_relaxed);
    for (Share& s : im.Shares) {
        if (!s.Stream) {
            // No clone: the share ends at once, and its list is empty.
            s.ListReady.store(true, std::memory_order_relaxed);
        }
    }
    for (Share& s : im.Shares) pool.Submit(im.Group, s.Task);
    return true;
}

void VrJSpecIndex::Wait() {
    if (m_impl) m_impl->Pool->Wait(m_impl->Group);
}
