// Threaded band decoding; see band_pipeline.h.
#include "decode/band_pipeline.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/zero_blocks.h"
#include "decode/entropy_decoder.h"
#include "decode/speculative_scan.h"
#include "decode/tolerance.h"

namespace {

// More lanes than this rarely find work: the bands in flight are few.
const int kMaxLanes = 16;

// Speculative decoding reads the data twice or three times over; with fewer lanes
// one worker decoding ahead of the host is faster (measured, bench/
// bench_threads_decode: 0.8-1.0x one thread at 2 lanes against 1.7x).
const int kMinSpecLanes = 4;

// Threads for scans side by side, the host's among them: from 3 (at 2, one
// worker decoding ahead of the host is faster: 0.9x against 1.05x one
// thread), and at most 5, past which threads only wait for the slowest
// scan's chain (measured, 12000x8000 progressive q75: 3.0-3.2x at 5,
// 2.4-2.8x at 6 to 8).
const int kMinWaveLanes = 3;
// Blocks a band must hold for scans side by side: each scan waits for the
// band before it, and on narrow frames (thousands of bands of a few blocks)
// that waiting costs more than the decoding it shares out.
const std::size_t kMinWaveBandBlocks = 256;
std::atomic<std::size_t> g_minWaveBandBlocks{kMinWaveBandBlocks};
const int kWaveThreads = 5;

// A band's task waiting for a scan to be done with the band before spins
// for these rounds (some tens of microseconds), then yields the core these
// times (to the thread it waits for, on a busy machine), then sleeps.
// Measured: longer spins gain on an idle machine and lose more on a busy
// one, where a waiter then holds the core the scan it waits for needs.
const int kWaveSpin = 2000;
const int kWaveYields = 50;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

std::atomic<bool> g_waitSearch{false};

}  // namespace

__attribute__((visibility("hidden"))) void vrj_spec_wait_for_search(bool wait) {
    g_waitSearch.store(wait);
}

__attribute__((visibility("hidden"))) void vrj_wave_any_band(bool any) {
    g_minWaveBandBlocks.store(any ? 0 : kMinWaveBandBlocks);
}

// --- Restarting a decoder further on ------------------------------------------------

void VrJHuffDecoder::RestartAt(unsigned markers, unsigned interval, int bands) {
    m_reader.Acc = 0;
    m_reader.Count = 0;
    for (unsigned i = interval - markers; i < interval; ++i) {
        // Marker i + 1 begins interval i + 1 and is RST(i mod 8).
        if (next_marker(m_stream) != 0xD0 + static_cast<int>(i & 7)) VRJ_RAISE(VrJExcept_EndOfScan);
    }
    // As just after that marker: the next one is due after a whole interval.
    m_restartsToGo = static_cast<std::uint32_t>(m_restart) + 1;
    m_nextRestart = static_cast<unsigned short>(interval & 7);
    reset_on_restart();
    m_lost = m_dead = false;
    m_ahead = 0;
    pass_band_rows(bands);
    if (m_bandsLeft > 0) m_bandsLeft = bands < m_bandsLeft ? m_bandsLeft - bands : 0;
}

VrJSpecState VrJHuffDecoder::SpecState() const {
    VrJSpecState s = VrJSpecState::Of(m_base + VrJIStreamWindow::Offset(*m_stream), m_reader.Acc,
                                      m_reader.Count);
    get_preds(s.Pred);
    // A decoder that met a fault is nowhere a started one would be.
    s.Valid = !m_dead && !m_lost;
    return s;
}

void VrJHuffDecoder::SpecStart(const VrJSpecState& st, int bands) {
    m_reader.Acc = 0;
    m_reader.Count = 0;
    std::uint64_t at = m_base + VrJIStreamWindow::Offset(*m_stream);
    if (at > st.End) VRJ_RAISE(VrJExcept_EndOfScan);
    unsigned char buf[1024];
    while (at < st.End) {
        const std::uint64_t want = st.End - at < sizeof buf ? st.End - at : sizeof buf;
        const unsigned long got = m_stream->Read(buf, static_cast<unsigned long>(want));
        if (got == 0) VRJ_RAISE(VrJExcept_EndOfScan);
        at += got;
    }
    m_reader.Acc = st.Low;
    m_reader.Count = st.R;
    set_preds(st.Pred);
    m_lost = m_dead = false;
    m_ahead = 0;
    pass_band_rows(bands);
    if (m_bandsLeft > 0) m_bandsLeft = bands < m_bandsLeft ? m_bandsLeft - bands : 0;
}

// --- The pipeline's parts ------------------------------------------------------------

struct VrJBandPipeline::Scan {
    unsigned short Restart = 0;
    std::uint32_t Units = 0;           // MCUs or blocks of one MCU row
    bool Planned = true;               // the decoding options' plan decodes it
    bool Keep = true;                  // decoded
    std::vector<VrJHuffDecoder*> Dec;  // by lane; lane 0's belongs to the decompressor
    VrJIStream* Scanner = nullptr;     // clone at the start of the data, for the marker scan
    VrJIStream* Data = nullptr;        // the same for speculative decoding (first scan only)
    std::uint64_t DataEnd = 0;         // the marker after the data (0: not known)
    std::uint64_t Regular = 0;         // markers seen so far, each the RSTn expected
    bool ScanEnded = false;            // a marker out of order, another marker or the end
    // Scans side by side (m_wave): the next band it decodes (changed under
    // m_mutex, read without it while a band's task spins).
    std::atomic<std::uint32_t> NextBand{0};

    Scan() = default;
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;
    ~Scan() {
        drop_extra();
        delete Scanner;
        delete Data;
    }
    void drop_extra() {
        for (std::size_t i = 1; i < Dec.size(); ++i) delete Dec[i];
        if (Dec.size() > 1) Dec.resize(1);
    }
    // Whether the first k markers of the data are RST0, RST1, ... in order.
    // The scan reads ahead of the decoders; whatever stops it (also the
    // host stream's failure, which the decoders meet themselves if they read
    // that far) only ends the chains here.
    bool Confirm(std::uint64_t k) {
        while (Regular < k && !ScanEnded) {
            int code;
            try {
                code = next_marker(Scanner);
            } catch (...) {
                ScanEnded = true;
                break;
            }
            if (code == 0xD0 + static_cast<int>(Regular & 7))
                ++Regular;
            else
                ScanEnded = true;
        }
        return Regular >= k;
    }
};

struct VrJBandPipeline::Lane {
    long LastAssigned = -1;  // the last band given to the lane (host only); -1: none
    bool ZeroSeen = false;   // a band of zeros was decoded (the lane's tasks only)
    bool Busy = false;       // a band of the lane is queued or running (under m_mutex)
    Slot* Head = nullptr;    // bands admitted behind it, in order (under m_mutex)
    Slot* Tail = nullptr;
};

struct VrJBandPipeline::Slot {
    VrJBandPipeline* Owner = nullptr;
    std::uint32_t Band = 0;
    int LaneIndex = 0;
    long From = -1;  // the band the lane's decoders stand after; -1: the start
    VrJDCTBlockBuffer Coefs;
    VrJRowArray<unsigned char> Rows;  // the plain path only
    VrJProblemLog Log;
    std::exception_ptr Error;
    bool DeadAtStart = false;  // tolerant mode: every scan's data had ended
    bool Skipped = false;      // DeadAtStart, and neither decoded nor finished
    bool Clear = true;         // Coefs holds zeros
    bool EndClean = true;      // a chain may begin after this band (see BytesBeforeMarker)
    // Set at admission, so that the lane never reads what the host changes:
    // the band is finished on its lane (chains), its end is compared with
    // the index's next start, or checked for bytes before the next marker.
    bool Chained = false;
    bool Speculative = false;  // a chain begins from the index
    bool Confirm = false;
    bool CheckMarker = false;
    Slot* Next = nullptr;  // in the lane's queue
    // Scans side by side: its coefficients are ready for them, and every
    // scan's data had ended before it (tolerant mode).
    bool Prepared = false;
    bool AllDead = false;
    VrJTaskGroup Group;
    EntropyTask Entropy;
    FinishTask Finish;
};

void VrJBandPipeline::EntropyTask::Run() { S->Owner->run_entropy(*S); }
void VrJBandPipeline::FinishTask::Run() { S->Owner->run_finish(*S); }

// --- Setup ----------------------------------------------------------------------------

VrJBandPipeline::VrJBandPipeline(int threads)
    : m_threads(threads),
      m_laneCount(threads < kMaxLanes ? threads : kMaxLanes),
      m_waitSearch(g_waitSearch.load()) {}

VrJBandPipeline::~VrJBandPipeline() {
    // Queued tasks return at once; running ones end their band. The pool,
    // the last member, goes first: it joins the workers (which may still
    // submit to it) before the slots and decoders go.
    m_stop.store(true);
    // Bands waiting for a scan stop waiting (after the lock, no waiter is
    // between its check and its wait).
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_waveDone.notify_all();
}

void VrJBandPipeline::AddScan(VrJHuffDecoder* decoder, unsigned short restart,
                              std::uint32_t unitsPerBand, VrJIStream* stream) {
    std::unique_ptr<Scan> s(new Scan);
    s->Restart = restart;
    s->Units = unitsPerBand;
    s->Dec.reserve(static_cast<std::size_t>(m_laneCount));
    s->Dec.push_back(decoder);
    if (restart)
        s->Scanner = stream->Clone();  // null: no chains
    else if (m_scans.empty())
        s->Data = stream->Clone();  // null: no speculation
    m_scans.push_back(std::move(s));
}

void VrJBandPipeline::EndScan(unsigned long offset) {
    if (!m_scans.empty()) m_scans.back()->DataEnd = offset;
}

void VrJBandPipeline::AddExtra(VrJHuffDecoder* decoder) {
    // Reserved for every lane: taking it over cannot fail.
    m_scans.back()->Dec.push_back(decoder);
}

void VrJBandPipeline::Start(const Setup& setup) {
    m_bands = setup.Bands;
    m_bandBlocks = setup.BandBlocks;
    m_tolerant = setup.Tolerant;
    m_memoryLimit = setup.MemoryLimit;
    bool restarts = m_laneCount > 1;
    int planned = 0;
    for (std::size_t i = 0; i < m_scans.size(); ++i) {
        Scan& s = *m_scans[i];
        s.Planned = !setup.Keep || setup.Keep[i];
        if (s.Planned && !s.Restart) restarts = false;
        planned += s.Planned;
    }
    // Speculative decoding runs on every lane too.
    if (m_laneCount >= kMinSpecLanes && m_scans.size() == 1 && planned == 1 && m_scans[0]->Data)
        restarts = true;
    // Without chains one worker decodes and the host, about as fast,
    // finishes what it decodes. Measured: more workers for that are slower,
    // as the bands then go from cache to cache and the decoding from worker
    // to worker.
    int workers = restarts ? m_laneCount - 1 : 1;  // more would find no lane
    // Several scans side by side: up to kWaveThreads.
    if (planned >= 2 && !restarts && m_laneCount >= kMinWaveLanes &&
        m_bandBlocks >= g_minWaveBandBlocks.load())
        workers = std::min(m_laneCount, kWaveThreads) - 1;
    m_pool.reset(new VrJThreadPool(workers));
}

// At the first band: the mode decides which scans are decoded (coefficient
// mode: every one), and with that whether chains can be.
void VrJBandPipeline::begin(bool planned, std::size_t rowBytes) {
    bool chains = m_laneCount > 1, any = false;
    for (auto& sp : m_scans) {
        Scan& s = *sp;
        s.Keep = !planned || s.Planned;
        if (!s.Keep) continue;
        any = true;
        if (!s.Restart || !s.Scanner || s.Dec.size() != static_cast<std::size_t>(m_laneCount))
            chains = false;
    }
    if (!any) chains = false;  // nothing to decode (a stream cut before its scans)
    if (!chains && any && m_laneCount >= kMinSpecLanes) begin_speculative();
    // While the search runs every lane is kept, for the chains it may allow.
    const bool lanes_kept = chains || m_searching;
    if (!lanes_kept && m_laneCount >= kMinWaveLanes && m_bandBlocks >= g_minWaveBandBlocks.load()) {
        for (auto& sp : m_scans)
            if (sp->Keep) m_kept.push_back(sp.get());
        m_wave = m_kept.size() >= 2;
        if (!m_wave) m_kept.clear();
    }
    if (!lanes_kept)
        for (auto& s : m_scans) s->drop_extra();
    const int lanes = lanes_kept ? m_laneCount : 1;
    for (int i = 0; i < lanes; ++i) m_lanes.emplace_back(new Lane);
    // Bands in flight. Chains: one per lane decoding and as many waiting
    // for the band before them to be delivered, the host's own. One lane: it
    // runs a few bands ahead of the host finishing them; fewer stay in the
    // caches.
    const int workers = m_threads < kMaxLanes ? m_threads : kMaxLanes;
    std::size_t slots = lanes_kept ? 2 * static_cast<std::size_t>(workers) + 2 : 6;
    // Side by side: two bands a thread (the rest wait for the slowest scan).
    if (m_wave) slots = 2 * static_cast<std::size_t>(std::min(workers, kWaveThreads)) + 2;
    // Within the memory limit: at least the one band a thread holds too.
    const std::size_t perSlot = m_bandBlocks * 64 * sizeof(short) + rowBytes;
    const std::size_t fit = perSlot ? m_memoryLimit / perSlot : slots;
    if (fit < slots) slots = fit > 0 ? fit : 1;
    for (std::size_t i = 0; i < slots; ++i) {
        m_slots.emplace_back(new Slot);
        Slot& s = *m_slots.back();
        // The buffers come with the slot's first band that has data, on
        // its lane: the lanes, not the host, meet the new pages.
        s.Owner = this;
        s.Entropy.S = s.Finish.S = &s;
    }
    m_chains = chains;
    m_started = true;
}

// One sequential scan without restart intervals, long enough to share out:
// the band index, and chains wherever it found a band's start.
void VrJBandPipeline::begin_speculative() {
    if (m_scans.size() != 1) return;
    Scan& s = *m_scans[0];
    VrJSpecLayout layout;
    if (!s.Keep || s.Restart || !s.Data || s.DataEnd == 0 || m_bands < 2 ||
        s.Dec.size() != static_cast<std::size_t>(m_laneCount) || !s.Dec[0]->SpecLayout(&layout))
        return;
    // Shares much shorter than this hardly pay for their start (16 KiB: about
    // a hundred times the measured resynchronisation).
    const std::uint64_t start = VrJIStreamWindow::Offset(*s.Data);
    if (s.DataEnd < start + 16 * 1024 * static_cast<std::uint64_t>(m_laneCount)) return;
    m_search.reset(new VrJSpecIndex);
    // A share per worker, which all begin at once while the host decodes the
    // first bands; a quarter of the memory for the MCU starts.
    m_searching = m_search->Start(layout, s.Data, s.DataEnd, s.Units, m_bands, m_laneCount - 1,
                                  m_memoryLimit / 4, *m_pool, &m_stop);
    if (m_searching && m_waitSearch) m_search->Wait();
}

// The search's result, once it is ready: chains from the next band on.
void VrJBandPipeline::poll_speculative(std::uint32_t band) {
    if (!m_searching || !m_search->Ready()) return;
    m_searching = false;
    m_index = &m_search->States();
    for (std::uint32_t b = 1; b < m_bands; ++b)
        if ((*m_index)[b].Valid) m_spec = true;
    m_specFrom = band;
    m_chains = m_spec;
}

// --- Admission (host) -----------------------------------------------------------------

// Every decoded scan has an interval boundary where the band begins
// (speculative: the index holds the band's start).
bool VrJBandPipeline::aligned(std::uint32_t band) const {
    if (m_spec) return band < m_bands && (*m_index)[band].Valid;
    for (auto& s : m_scans)
        if (s->Keep && (std::uint64_t(band) * s->Units) % s->Restart != 0) return false;
    return true;
}

// Aligned, and every marker up to there is in order. Speculative: lane's
// decoders stand well before the band's start (they read a few bytes ahead
// of the end of their last band, and move only forward).
bool VrJBandPipeline::startable(std::uint32_t band, int lane) {
    if (!aligned(band)) return false;
    if (m_spec) {
        // The band before is compared with this start at its end.
        if (band <= m_specFrom) return false;
        const long last = m_lanes[static_cast<std::size_t>(lane)]->LastAssigned;
        if (last < 0) return true;
        const VrJSpecState& after = (*m_index)[static_cast<std::size_t>(last + 1)];
        return after.Valid && after.End + 64 <= (*m_index)[band].End;
    }
    for (auto& s : m_scans) {
        if (!s->Keep) continue;
        if (!s->Confirm(std::uint64_t(band) * s->Units / s->Restart)) return false;
    }
    return true;
}

void VrJBandPipeline::admit(std::uint32_t band) {
    if (m_wave) {
        admit_wave(band);
        return;
    }
    Slot& s = *m_slots[band % m_slots.size()];
    s.Band = band;
    s.Log = VrJProblemLog();
    s.Error = nullptr;
    s.DeadAtStart = false;
    s.Skipped = false;
    s.EndClean = true;
    s.Next = nullptr;
    poll_speculative(band);
    int lane = m_lastLane;
    // Chains go to the lanes in turn, each queued behind the lane's earlier
    // bands.
    const int nextChain = (m_chainLane + 1) % static_cast<int>(m_lanes.size());
    if (band > 0 && m_chains && startable(band, nextChain)) {
        m_chainLane = nextChain;
        lane = m_chainLane;
    }
    Lane& l = *m_lanes[static_cast<std::size_t>(lane)];
    s.LaneIndex = lane;
    s.From = lane == m_lastLane ? static_cast<long>(band) - 1 : l.LastAssigned;
    l.LastAssigned = static_cast<long>(band);
    m_lastLane = lane;
    s.Chained = m_chains;
    s.Speculative = m_spec;
    s.Confirm = m_spec && aligned(band + 1);
    s.CheckMarker = m_chains && !m_spec && aligned(band + 1) && band + 1 < m_bands;
    bool run;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        run = !l.Busy;
        if (run) {
            l.Busy = true;
        } else {
            if (l.Tail)
                l.Tail->Next = &s;
            else
                l.Head = &s;
            l.Tail = &s;
        }
    }
    if (run) m_pool->SubmitFirst(s.Group, s.Entropy);
    m_admitted = band + 1;
}

// Band n is taken: the band before it is released, its slot free.
void VrJBandPipeline::admit_ahead(std::uint32_t n) {
    const std::uint64_t end = std::uint64_t(n) + m_slots.size();
    while (m_admitted < m_bands && m_admitted < end) admit(m_admitted);
}

// --- Tasks ------------------------------------------------------------------------------

// The band's entropy decoding on its lane; a failure stays in the slot.
void VrJBandPipeline::decode_band(Slot& s) {
    try {
        const std::uint32_t band = s.Band;
        const bool moved = s.From != static_cast<long>(band) - 1;
        bool dead = m_tolerant;
        for (auto& scan : m_scans) {
            if (!scan->Keep) continue;
            VrJHuffDecoder* d = scan->Dec[static_cast<std::size_t>(s.LaneIndex)];
            if (moved && s.Speculative) {
                d->SpecStart((*m_index)[band],
                             static_cast<int>(static_cast<long>(band) - (s.From + 1)));
            } else if (moved) {
                const std::uint64_t u = scan->Units, r = scan->Restart;
                // Markers the decoder has passed: those of the intervals
                // begun within the bands it decoded.
                const std::uint64_t passed =
                    s.From < 0 ? 0 : (std::uint64_t(s.From + 1) * u - 1) / r;
                const std::uint64_t k = std::uint64_t(band) * u / r;
                d->RestartAt(static_cast<unsigned>(k - passed), static_cast<unsigned>(k),
                             static_cast<int>(static_cast<long>(band) - (s.From + 1)));
            }
            if (!d->DataEnded()) dead = false;
        }
        s.DeadAtStart = dead;
        // Zeros once more: the host serves what it made of the lane's first
        // band of zeros (the first such band it takes is always one).
        Lane& lane = *m_lanes[static_cast<std::size_t>(s.LaneIndex)];
        if (dead && lane.ZeroSeen) {
            s.Skipped = true;
            return;
        }
        if (dead) lane.ZeroSeen = true;
        allocate_coefs(s);
        short* coefs = s.Coefs.Ptr();
        // The plain path's finishing step clears the band while it is in
        // its cache; off the lane, which is the longest task.
        if (!s.Clear)
            vrj_clear_blocks(coefs, m_bandBlocks, m_bandBlocks * 64 >= kVrjSparseBandValues);
        s.Clear = false;
        for (auto& scan : m_scans) {
            if (!scan->Keep) continue;
            VrJHuffDecoder* d = scan->Dec[static_cast<std::size_t>(s.LaneIndex)];
            d->SetProblemLog(&s.Log);
            d->DecodeMCURow(coefs);
        }
        // Only where a chain may begin next (elsewhere the bytes read ahead
        // are the next band's data). Bytes before the marker there are met
        // by one thread's restart alone: the host goes on from this lane.
        bool clean = true;
        if (s.Confirm) {
            // The next band's start as speculation found it, confirmed here.
            for (auto& scan : m_scans) {
                const VrJSpecState st =
                    scan->Dec[static_cast<std::size_t>(s.LaneIndex)]->SpecState();
                if (!st.Valid || !(st == (*m_index)[band + 1])) clean = false;
            }
        } else if (s.CheckMarker)
            for (auto& scan : m_scans)
                if (scan->Keep &&
                    scan->Dec[static_cast<std::size_t>(s.LaneIndex)]->BytesBeforeMarker())
                    clean = false;
        s.EndClean = clean;
    } catch (...) {
        s.Error = std::current_exception();
    }
}

void VrJBandPipeline::run_entropy(Slot& s) {
    if (m_wave) {
        run_wave(s);
        return;
    }
    if (!m_stop.load(std::memory_order_relaxed)) {
        decode_band(s);
        // With chains the lanes are the parallel part: the band is finished
        // here, in this core's cache. One lane runs ahead of the rest, which
        // finish its bands.
        if (!s.Error && !s.Skipped && m_finish) {
            if (s.Chained)
                finish_band(s);
            else
                m_pool->Submit(s.Group, s.Finish);
        }
    }
    // The lane's next band, if admitted already; none after an end that
    // a chain cannot follow: the host goes on alone from the lane's state.
    const bool frozen = !s.Error && !s.EndClean;
    Slot* next = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Lane& l = *m_lanes[static_cast<std::size_t>(s.LaneIndex)];
        next = frozen ? nullptr : l.Head;
        if (next) {
            l.Head = next->Next;
            if (!l.Head) l.Tail = nullptr;
        } else if (!frozen) {
            l.Busy = false;
        }
    }
    // Nothing of s is touched from here on: the host may take it.
    // First in the queue: the lanes' decoding is what the rest waits for,
    // and this thread goes on with it at once (no other is woken for it).
    if (next) m_pool->SubmitFirst(next->Group, next->Entropy, false);
}

void VrJBandPipeline::run_finish(Slot& s) {
    if (!m_stop.load(std::memory_order_relaxed)) finish_band(s);
}

void VrJBandPipeline::finish_band(Slot& s) {
    try {
        if (s.Rows.RowCount() == 0) s.Rows.allocate(m_finishRows, m_rowBytes);
        m_finish(m_finishCtx, s.Coefs.Ptr(), s.Rows.Rows());
        std::memset(s.Coefs.Ptr(), 0, sizeof(short) * 64 * m_bandBlocks);
        s.Clear = true;
    } catch (...) {
        s.Error = std::current_exception();
    }
}

void VrJBandPipeline::allocate_coefs(Slot& s) {
    if (s.Coefs.Ptr()) return;
    s.Coefs.allocate(static_cast<unsigned long>(m_bandBlocks));
    s.Clear = false;  // cleared where it is decoded
}

// A skipped band of zeros that the host needs after all: decoded here (its
// decoders have nothing left to read).
void VrJBandPipeline::materialize(Slot& s) {
    if (!s.Skipped) return;
    allocate_coefs(s);
    std::memset(s.Coefs.Ptr(), 0, sizeof(short) * 64 * m_bandBlocks);
    s.Clear = true;
    s.Skipped = false;
    if (m_finish) finish_band(s);
    if (s.Error) std::rethrow_exception(s.Error);
}

// --- Scans side by side ------------------------------------------------------------------

void VrJBandPipeline::admit_wave(std::uint32_t band) {
    Slot& s = *m_slots[band % m_slots.size()];
    // No task touches the slot now: its last band was taken.
    s.Band = band;
    s.Log = VrJProblemLog();
    s.Error = nullptr;
    s.DeadAtStart = false;
    s.Skipped = false;
    s.EndClean = true;
    s.Prepared = false;
    s.AllDead = m_tolerant;
    // In band order, behind the bands before (the host runs the band it
    // waits for itself when no worker has taken it yet).
    m_pool->Submit(s.Group, s.Entropy);
    m_admitted = band + 1;
}

void VrJBandPipeline::prepare_coefs(Slot& s) {
    if (s.Prepared) return;
    allocate_coefs(s);
    if (!s.Clear) std::memset(s.Coefs.Ptr(), 0, sizeof(short) * 64 * m_bandBlocks);
    s.Clear = false;
    s.Prepared = true;
}

// One scan's share of the band; the scans before it have had theirs.
void VrJBandPipeline::decode_wave(Scan& sc, Slot& s) {
    if (s.Error) return;  // the band fails as with one thread: at that scan
    try {
        VrJHuffDecoder* d = sc.Dec[0];
        // Its data had ended: it adds nothing (as the lanes pass such bands).
        if (d->DataEnded()) return;
        s.AllDead = false;
        prepare_coefs(s);
        d->SetProblemLog(&s.Log);
        d->DecodeMCURow(s.Coefs.Ptr());
    } catch (...) {
        s.Error = std::current_exception();
    }
}

// The band's task: its scans in order, each once it is done with the band
// before, waiting for it where it is not; then the band is finished. The
// band stays on one thread (its cache) while the scans' decoders go from
// band to band: a 12000-pixel band of 4:2:0 is over a megabyte, a decoder's
// state a few kilobytes. The tasks start in band order, so the band before
// is always decoding or done: the waits end.
void VrJBandPipeline::run_wave(Slot& s) {
    const std::uint32_t band = s.Band;
    for (std::size_t i = 0; i < m_kept.size(); ++i) {
        Scan& sc = *m_kept[i];
        // A short wait is the rule (the band before is one scan ahead): spun
        // through, as a sleeping thread takes long to wake on a busy machine.
        for (int k = 0; k < kWaveSpin; ++k) {
            if (sc.NextBand.load(std::memory_order_acquire) == band) break;
            cpu_relax();
        }
        for (int k = 0; k < kWaveYields; ++k) {
            if (sc.NextBand.load(std::memory_order_acquire) == band) break;
            std::this_thread::yield();
        }
        if (sc.NextBand.load(std::memory_order_acquire) != band) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_waveDone.wait(lock, [&] {
                return sc.NextBand == band || m_stop.load(std::memory_order_relaxed);
            });
        }
        if (!m_stop.load(std::memory_order_relaxed)) decode_wave(sc, s);
        if (i + 1 == m_kept.size() && !s.Error) {
            // Every scan's data had ended before the band: zeros, decoded
            // once (the host serves the first such band's rows for the
            // rest). Before the last scan moves on, so the bands come here
            // one after another, in order.
            s.DeadAtStart = s.AllDead;
            if (s.AllDead && m_waveZeroSeen) {
                s.Skipped = true;
            } else {
                if (s.AllDead) m_waveZeroSeen = true;
                prepare_coefs(s);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sc.NextBand.store(band + 1, std::memory_order_release);
        }
        m_waveDone.notify_all();
    }
    if (!s.Error && !s.Skipped && m_finish && !m_stop.load(std::memory_order_relaxed))
        finish_band(s);
}

// --- Taking bands (host) ------------------------------------------------------------------

VrJBandPipeline::Slot& VrJBandPipeline::wait_band(std::uint32_t n, VrJProblemLog* log) {
    Slot* sp;
    if (m_alone) {
        // The rest decodes here, band by band, on the lane that stopped.
        Slot& h = *m_alone;
        h.Band = n;
        h.From = static_cast<long>(n) - 1;
        h.Log = VrJProblemLog();
        h.Error = nullptr;
        h.Skipped = false;
        decode_band(h);
        if (!h.Error && !h.Skipped && m_finish) finish_band(h);
        sp = &h;
    } else if (m_searching && m_admitted == n && !m_search->Ready()) {
        // While the search runs the host decodes the bands itself, on lane
        // 0, and the workers search (measured: bands on the pool meanwhile
        // delay the search more than they gain).
        if (!m_host) {
            m_host.reset(new Slot);
            m_host->Owner = this;
        }
        Slot& h = *m_host;
        h.Band = n;
        h.From = static_cast<long>(n) - 1;
        h.Log = VrJProblemLog();
        h.Error = nullptr;
        h.Skipped = false;
        decode_band(h);
        if (!h.Error && !h.Skipped && m_finish) finish_band(h);
        m_lanes[0]->LastAssigned = static_cast<long>(n);
        m_admitted = n + 1;
        sp = &h;
    } else {
        admit_ahead(n);
        sp = m_slots[n % m_slots.size()].get();
        // The band's own tasks first: the host runs what it waits for
        // rather than a later band's. One lane: none of the lane's either,
        // which go on best on the worker that ran the band before.
        // Scans side by side: none but its own either, as the others may
        // wait for the bands before.
        if (m_chains)
            m_pool->WaitOwn(sp->Group);
        else
            m_pool->WaitOnly(sp->Group);
    }
    Slot& s = *sp;
    if (log) vrj_merge_problems(log, s.Log);
    if (s.Error) std::rethrow_exception(s.Error);
    if (!s.EndClean && !m_alone) {
        // The lane stopped after this band (it holds the one-thread state);
        // no more bands are admitted, and those in flight are never taken.
        std::unique_ptr<Slot> h(new Slot);
        h->Owner = this;
        h->LaneIndex = s.LaneIndex;
        m_alone = std::move(h);
    }
    return s;
}

short* VrJBandPipeline::TakeBand(std::uint32_t n, VrJProblemLog* log, bool planned, bool reuse,
                                 bool* zero) {
    if (!m_started) begin(planned, 0);
    Slot& s = wait_band(n, log);
    if (zero) *zero = s.DeadAtStart;
    if (s.Skipped) {
        if (reuse && zero) return nullptr;
        materialize(s);
    }
    return s.Coefs.Ptr();
}

unsigned char* const* VrJBandPipeline::TakeRows(std::uint32_t n, VrJProblemLog* log,
                                                FinishFn finish, void* ctx, unsigned rows,
                                                std::size_t rowBytes) {
    if (m_zeroRows) return m_zeroRows;
    if (!m_finish) {
        // The first band: nothing is admitted yet. The rows come with a
        // slot's first finished band.
        m_rowBytes = static_cast<unsigned long>(rowBytes);
        m_finishRows = rows;
        m_finishCtx = ctx;
        m_finish = finish;
    }
    if (!m_started) begin(false, static_cast<std::size_t>(rows) * rowBytes);
    Slot& s = wait_band(n, log);
    // Its slot stays held: no band is admitted any more.
    if (s.DeadAtStart) {
        materialize(s);
        m_zeroRows = s.Rows.Rows();
    }
    return s.Rows.Rows();
}
