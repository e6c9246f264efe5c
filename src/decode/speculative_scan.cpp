// Speculative decoding of a sequential scan without restart markers; see
// speculative_scan.h.
#include "decode/speculative_scan.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>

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

struct Share {
    enum Mode { kEarlyList, kSync, kRecord };
    // Set up by the host.
    const VrJSpecLayout* Layout = nullptr;
    // Copies of the tables: a wrong guess may note runs past a block's end
    // in them, which the scan's own decoder would record.
    std::vector<VrJHuffDecTbl> Tbl;
    std::unique_ptr<VrJIStream> Stream;
    std::uint64_t From = 0;  // the share's first byte
    int Index = 0;
    Mode What = kEarlyList;
    std::vector<Share>* All = nullptr;
    // kEarlyList.
    std::vector<Early> List;
    // kSync: the share whose list it met, the entry, and its own count and
    // predictions there; Target -1: none met.
    int Target = -1;
    std::size_t Entry = 0;
    std::uint64_t N = 0;
    short Pred[4] = {};
    // kRecord, from the host: this share's absolute block count at its start,
    // its prediction offsets, from which relative block on it is true, where
    // it stops; the index to fill.
    bool True = false;
    std::uint64_t Base = 0;
    short Off[4] = {};
    std::uint64_t ValidFrom = 0, Stop = 0;
    std::uint64_t McuBlocks = 0, RowMcus = 0, Rows = 0;
    std::vector<VrJSpecState>* Out = nullptr;
    // kSync also keeps the state at each MCU start (predictions relative)
    // while the shares' budget lasts; past it the kRecord pass finds them.
    // In chunks, so that growing never holds twice the states.
    std::deque<VrJSpecState> Marks;
    std::atomic<std::size_t>* Budget = nullptr;
    bool Overflow = false;
    Job Task;

    void Run() {
        try {
            run();
        } catch (...) {
            // A fault of the stream only ends this share's search.
        }
    }

    void run() {
        const VrJSpecLayout& g = *Layout;
        const VrJHuffDecTbl* dc[10];
        const VrJHuffDecTbl* ac[10];
        // One copy of each table (at most eight: four of each kind).
        const VrJHuffDecTbl* orig[20];
        Tbl.clear();                                          // each pass makes its own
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
        // To the share's start; past a stuffed zero, where it would begin.
        if (Index > 0) {
            unsigned char buf[1024];
            unsigned char last = 0;
            std::uint64_t at = VrJIStreamWindow::Offset(*Stream);
            while (at < From) {
                const std::uint64_t want = std::min<std::uint64_t>(sizeof buf, From - at);
                const unsigned long got = Stream->Read(buf, static_cast<unsigned long>(want));
                if (got == 0) return;
                at += got;
                last = buf[got - 1];
            }
            if (last == 0xFF && Stream->GetByte() != 0) return;
        }
        VrJBits b(0, 0, Stream.get());
        short scratch[64];
        std::size_t have = 0;  // marks taken from the budget, not yet used
        short pred[4] = {};
        std::uint64_t n = 0;
        int blk = 0;
        int target = Index + 1;
        const int shares = static_cast<int>(All->size());
        for (;;) {
            if (What == kEarlyList) {
                if (n >= static_cast<std::uint64_t>(kEarly)) return;
                const VrJSpecState st = state_of(b);
                List.push_back({st.End * 8 - st.R, n, {pred[0], pred[1], pred[2], pred[3]}, blk});
            } else if (What == kSync) {
                if (blk == 0 && !Overflow) {
                    if (have == 0) have = take(*Budget);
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
                    const Share& t = (*All)[static_cast<std::size_t>(target)];
                    const VrJSpecState st = state_of(b);
                    if (st.End <= t.From) break;  // not there yet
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
                        return;
                    }
                    break;
                }
            } else {
                if (n >= Stop) return;
                if (blk == 0 && n >= ValidFrom) {
                    const std::uint64_t mcu = (Base + n) / McuBlocks;
                    if (mcu % RowMcus == 0 && mcu / RowMcus < Rows) {
                        VrJSpecState st = state_of(b);
                        for (int i = 0; i < 4; ++i)
                            st.Pred[i] = static_cast<short>(pred[i] + Off[i]);
                        (*Out)[static_cast<std::size_t>(mcu / RowMcus)] = st;
                    }
                }
            }
            skim_block(b, dc[blk], ac[blk], pred[g.Slot[blk]], scratch);
            ++n;
            if (++blk == g.Blocks) blk = 0;
        }
    }
};

void Job::Run() { Of->Run(); }

// Runs the shares chosen by pick as tasks, and waits for them.
template <class Pick>
void run_shares(std::vector<Share>& shares, VrJThreadPool& pool, Share::Mode mode, VrJIStream* data,
                Pick pick) {
    VrJTaskGroup group;
    for (Share& s : shares) {
        if (!pick(s)) continue;
        s.What = mode;
        s.Stream.reset(data->Clone());  // on the host's thread
        if (!s.Stream) continue;
        s.Task.Of = &s;
        pool.Submit(group, s.Task);
    }
    pool.Wait(group);
    for (Share& s : shares) s.Stream.reset();
}

}  // namespace

std::vector<VrJSpecState> vrj_speculative_index(const VrJSpecLayout& layout, VrJIStream* data,
                                                std::uint64_t dataEnd, std::uint32_t mcusPerRow,
                                                std::uint32_t rows, int workers, std::size_t memory,
                                                VrJThreadPool& pool) {
    std::vector<VrJSpecState> out(rows, VrJSpecState{});
    const std::uint64_t start = VrJIStreamWindow::Offset(*data);
    if (workers < 2 || dataEnd <= start || layout.Blocks < 1 || layout.Blocks > 10 ||
        mcusPerRow == 0)
        return out;
    std::vector<Share> shares(static_cast<std::size_t>(workers));
    std::atomic<std::size_t> budget(memory / (sizeof(VrJSpecState) + 8));
    const std::uint64_t size = dataEnd - start;
    for (int k = 0; k < workers; ++k) {
        Share& s = shares[static_cast<std::size_t>(k)];
        s.Layout = &layout;
        s.Index = k;
        s.From = start + size * static_cast<std::uint64_t>(k) / static_cast<std::uint64_t>(workers);
        s.Budget = &budget;
        s.All = &shares;
    }
    // The first blocks of every share but the first, then every share on to
    // where it meets one on its right.
    run_shares(shares, pool, Share::kEarlyList, data, [](const Share& s) { return s.Index > 0; });
    run_shares(shares, pool, Share::kSync, data, [](const Share&) { return true; });
    // From the left: the true path, its counts and predictions.
    const std::uint64_t blocks = std::uint64_t(mcusPerRow) * rows * std::uint64_t(layout.Blocks);
    shares[0].True = true;
    for (std::size_t k = 0; k < shares.size(); ++k) {
        Share& s = shares[k];
        s.McuBlocks = static_cast<std::uint64_t>(layout.Blocks);
        s.RowMcus = mcusPerRow;
        s.Rows = rows;
        s.Out = &out;
        s.Stop = blocks;
        if (!s.True || s.Target < 0) continue;
        const std::uint64_t abs = s.Base + s.N;  // the meeting point, absolute
        s.Stop = s.N;
        Share& t = shares[static_cast<std::size_t>(s.Target)];
        const Early& e = t.List[s.Entry];
        if (abs < e.N || abs >= blocks) continue;
        t.True = true;
        t.Base = abs - e.N;
        t.ValidFrom = e.N;
        for (int i = 0; i < 4; ++i) t.Off[i] = static_cast<short>(s.Off[i] + s.Pred[i] - e.Pred[i]);
    }
    // The band starts among the marks kept; a second pass for the rest.
    for (Share& s : shares) {
        if (!s.True || s.Overflow) continue;
        for (std::size_t i = 0; i < s.Marks.size(); ++i) {
            const std::uint64_t n = i * static_cast<std::uint64_t>(layout.Blocks);
            if (n < s.ValidFrom || n >= s.Stop) continue;
            const std::uint64_t mcu = (s.Base + n) / s.McuBlocks;
            if (mcu % s.RowMcus != 0 || mcu / s.RowMcus >= s.Rows) continue;
            VrJSpecState st = s.Marks[i];
            for (int j = 0; j < 4; ++j) st.Pred[j] = static_cast<short>(st.Pred[j] + s.Off[j]);
            out[static_cast<std::size_t>(mcu / s.RowMcus)] = st;
        }
        s.Marks = std::deque<VrJSpecState>();
    }
    run_shares(shares, pool, Share::kRecord, data,
               [](const Share& s) { return s.True && s.Overflow; });
    return out;
}
