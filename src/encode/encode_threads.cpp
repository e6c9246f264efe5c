// The compressor's threads; see encode_threads.h.
#include "encode/encode_threads.h"

#include <cstring>

#include "encode/encoder_factory.h"

namespace {

// Codes bands of MCU rows on a thread pool while the output keeps its order. The host fills a slot
// through Row or NextBand and queues it with Submit; run then converts and quantizes the band.
// Progressive scans follow as chains of tasks, band after band; for other types the band's pieces,
// one per scan, are coded in parallel with other bands and joined bit by bit in job order. The
// host takes jobs back in retire, and EndScans drains one pass before the next begins. m_mutex
// guards the shared progress and m_ready announces it.
inline std::uint64_t load_be(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline void store_be(unsigned char* p, std::uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, 8);
}

}  // namespace

// ---------------------------------------------------------------------------
// Joiner
// ---------------------------------------------------------------------------

void VrJPieceJoiner::put_bits(std::uint32_t bits, int n) {
    if (n == 0) return;
    // Fewer than eight bits are pending on entry, so with n up to 8 one byte at most comes out.
    // With 3 pending and 7 added the count is 10: the upper 8 bits leave and 2 stay.
    m_acc = (m_acc << n) | (bits & ((1u << n) - 1));
    m_count += n;
    if (m_count >= 8) {
        m_count -= 8;
        put_byte((m_acc >> m_count) & 0xFF);
        m_acc &= (1u << m_count) - 1;
        if (m_pos > m_stage + StageLimit) flush();
    }
}

// Eight bytes at a time while none of them is 0xFF (no stuffing to drop),
// one at a time around those that are.
void VrJPieceJoiner::put_shifted(const unsigned char* p, std::size_t n) {
    // Zero would make the shift by 64 - c below undefined, so Add calls this only with bits
    // pending. Whole bytes go in and out, so the count is the same at the end.
    const int c = m_count;  // 1 to 7
    std::uint64_t carry = m_acc;
    const unsigned char* end = p + n;
    while (p < end) {
        if (end - p >= 8) {
            const std::uint64_t v = load_be(p);
            if (!vrj_ff_bytes(v)) {
                const std::uint64_t out = (carry << (64 - c)) | (v >> c);
                carry = v & ((std::uint64_t(1) << c) - 1);
                // The shift can form an 0xFF that v did not have: with c = 5 the bytes 0x1F 0xF8
                // put eight ones into one output byte. Such a word goes through put_byte, since it
                // needs stuffing.
                if (!vrj_ff_bytes(out)) {
                    store_be(m_pos, out);
                    m_pos += 8;
                } else {
                    for (int i = 7; i >= 0; --i)
                        put_byte(static_cast<unsigned>(out >> (8 * i)) & 0xFF);
                }
                p += 8;
                if (m_pos > m_stage + StageLimit) flush();
                continue;
            }
        }
        const unsigned b = *p++;
        if (b == 0xFF) ++p;  // its stuffed zero
        put_byte(static_cast<unsigned>((carry << (8 - c)) | (b >> c)) & 0xFF);
        carry = b & ((1u << c) - 1);
        if (m_pos > m_stage + StageLimit) flush();
    }
    m_acc = static_cast<std::uint32_t>(carry);
}

// Appends one piece behind the bits the last one left, so pieces must come in order. Up to the
// piece's first restart the bytes are shifted to close the gap; after it they are byte-aligned and
// are copied unchanged. Loose bits at the end wait for the next piece.
void VrJPieceJoiner::Add(const VrJPieceLog& piece, VrJOStream* out) {
    m_out = out;
    const unsigned char* d = piece.Stream->Data();
    const std::size_t size = piece.Stream->Size();
    if (piece.HeadBytes) {
        if (m_count == 0) {
            flush();
            m_out->Write(d, static_cast<unsigned long>(piece.HeadBytes));
        } else {
            put_shifted(d, piece.HeadBytes);
        }
    }
    if (piece.Restarted) {
        put_bits(piece.HeadBits, piece.HeadCount);
        // A restart marker starts on a byte boundary, so the open byte is filled with ones.
        if (m_count) put_bits(0xFF, 8 - m_count);
        // The piece's own padding of those bits, perhaps stuffed, is not ours.
        std::size_t at = piece.HeadBytes;
        if (piece.HeadCount) {
            const int n = piece.HeadCount;
            // Rebuilds the byte the piece padded itself. Three bits 101 give 0xA0 | 0x1F = 0xBF,
            // one byte to skip; 111 gives 0xFF, which is followed by a stuffed zero, so two.
            const unsigned pad = ((piece.HeadBits << (8 - n)) | (0xFFu >> n)) & 0xFF;
            at += pad == 0xFF ? 2 : 1;
        }
        flush();
        if (size > at) m_out->Write(d + at, static_cast<unsigned long>(size - at));
    }
    put_bits(piece.TailBits, piece.TailCount);
    flush();
    m_out->Flush();
}

void VrJPieceJoiner::Finish(VrJOStream* out) {
    m_out = out;
    if (m_count) put_bits(0xFF, 8 - m_count);
    flush();
    m_count = 0;
}

// ---------------------------------------------------------------------------
// Slots and tasks
// ---------------------------------------------------------------------------

struct VrJEncodeThreads::Slot final : VrJTask {
    VrJEncodeThreads* Owner = nullptr;
    VrJTaskGroup Group;
    VrJRowArray<unsigned char> Rows;  // row input
    VrJDCTBlockBuffer Own;            // unless the bands lie in the whole-image store
    short* Band = nullptr;
    std::uint32_t BandIndex = 0;
    std::uint64_t Job = 0;
    bool Convert = false;
    bool Output = false;
    bool Empty = false;  // Band: the read-only zeros, coded as runs
    int First = 0, Last = 0;
    // The last job whose coefficients are ready (those of the last MCU,
    // all), whose pieces are coded, and that failed; a failure joining them
    // (guarded by the owner's mutex).
    std::uint64_t LastDone = ~std::uint64_t(0);
    std::uint64_t Done = ~std::uint64_t(0);
    std::uint64_t Coded = ~std::uint64_t(0);
    std::uint64_t Failed = ~std::uint64_t(0);
    std::exception_ptr JoinError;
    // Per scan (sequential): a piece encoder, its stream, and the piece joined.
    std::vector<std::unique_ptr<VrJMemOStream>> Streams;
    // Declared after Streams, so the encoders are destroyed before the streams they write to.
    std::vector<std::unique_ptr<VrJHuffEncoder>> Pieces;
    std::vector<VrJPieceLog> Logs;
    std::vector<std::unique_ptr<VrJMemOStream>> Joined;

    void Run() override { Owner->run(*this); }
};

namespace {

// The tables of an encoder in output mode, for its pieces.
void copy_tables(VrJHuffEncoder& piece, const VrJHuffEncoder& main) {
    const VrJHuffTbl* dc[4];
    const VrJHuffTbl* ac[4];
    for (int id = 0; id < 4; ++id) {
        dc[id] = main.Table(0, id);
        ac[id] = main.Table(1, id);
    }
    piece.SetTbls(dc, ac);
}

}  // namespace

VrJEncodeThreads::VrJEncodeThreads(const VrJFrameLayout& frame, const VrJScanScript& script,
                                   VrJCompressor::EncoderInfoArray& encoders, short* store,
                                   VrJOStream* host, Progress* progress, int threads)
    : m_frame(frame),
      m_scans(encoders),
      m_store(store),
      m_host(host),
      m_progress(progress),
      m_pieces(!frame.Progressive()),
      m_output(!frame.Optimize()),
      m_whole(store != nullptr),
      m_pool(threads - 1) {
    const int scans = m_scans.GetCount();
    if (script.Count != scans) VRJ_RAISE(VrJExcept_Internal);
    m_main.resize(static_cast<std::size_t>(scans));
    for (int i = 0; i < scans; ++i)
        m_main[static_cast<std::size_t>(i)] = static_cast<VrJHuffEncoder*>(m_scans[i].Encoder);
    m_last = scans;
    // One band filled while the others are in flight, and the one before the
    // oldest still read for its predictions.
    const std::size_t slots = 2 * static_cast<std::size_t>(threads) + 2;
    const unsigned long bandBlocks = static_cast<unsigned long>(frame.BandValues() / 64);
    m_slots.reserve(slots);
    for (std::size_t k = 0; k < slots; ++k) {
        m_slots.emplace_back(new Slot);
        Slot& s = *m_slots.back();
        s.Owner = this;
        if (!frame.CoefficientInput())
            s.Rows.allocate(static_cast<unsigned>(frame.McuHeight()), frame.RowBytes());
        if (!m_whole) s.Own.allocate(bandBlocks);
        if (!m_pieces) continue;
        s.Streams.resize(static_cast<std::size_t>(scans));
        s.Pieces.resize(static_cast<std::size_t>(scans));
        s.Logs.resize(static_cast<std::size_t>(scans));
        s.Joined.resize(static_cast<std::size_t>(scans));
        for (int i = 0; i < scans; ++i) {
            const std::size_t u = static_cast<std::size_t>(i);
            s.Joined[u].reset(new VrJMemOStream);
            s.Streams[u].reset(new VrJMemOStream);
            s.Pieces[u].reset(vrj_new_scan_encoder(frame, script.Scans[i], s.Streams[u].get()));
            s.Logs[u] = VrJPieceLog{s.Streams[u].get(), false, 0, 0, 0, 0, 0};
            if (m_output) copy_tables(*s.Pieces[u], *m_main[u]);
        }
    }
    if (m_pieces) {
        m_joiners.reset(new VrJPieceJoiner[static_cast<std::size_t>(scans)]);
        m_sinks.resize(static_cast<std::size_t>(scans));
        if (m_output) start_output(0, scans, nullptr);
    } else {
        m_scanTasks.reset(new ScanTask[static_cast<std::size_t>(scans)]);
        for (int i = 0; i < scans; ++i) {
            m_scanTasks[static_cast<std::size_t>(i)].Owner = this;
            m_scanTasks[static_cast<std::size_t>(i)].Scan = i;
        }
        m_scanNext.assign(static_cast<std::size_t>(scans), 0);
        m_scanRunning.assign(static_cast<std::size_t>(scans), 0);
    }
}

// Tasks use the slots and encoders, so none may be left when the members go. Slots come first
// because their tasks can still queue scan tasks. Failures are dropped: a destructor must not
// throw.
VrJEncodeThreads::~VrJEncodeThreads() {
    for (auto& s : m_slots) {
        try {
            m_pool.Wait(s->Group);
        } catch (...) {
        }
    }
    try {
        m_pool.Wait(m_scanGroup);
    } catch (...) {
    }
    if (m_passGroups)
        for (std::size_t i = 0; i < m_main.size(); ++i) {
            try {
                m_pool.Wait(m_passGroups[i]);
            } catch (...) {
            }
        }
}

// The first row of a band claims a slot, which may block until older jobs are finished; later rows
// use the same one until Submit.
unsigned char* VrJEncodeThreads::Row(unsigned y) {
    if (!m_filling) acquire(m_nextBand);
    return m_slots[m_fill]->Rows[y];
}

short* VrJEncodeThreads::NextBand() {
    if (!m_filling) acquire(m_nextBand);
    return m_slots[m_fill]->Band;
}

void VrJEncodeThreads::acquire(std::uint32_t band) {
    const std::uint64_t job = m_submitted;
    // The slot's last job, and the one after it (which read its band for
    // the predictions), are done.
    while (m_retired + m_slots.size() < job + 2) retire();
    m_fill = static_cast<std::size_t>(job % m_slots.size());
    Slot& s = *m_slots[m_fill];
    s.Job = job;
    s.BandIndex = band;
    s.Band = m_whole ? m_store + band * m_frame.BandValues() : s.Own.Ptr();
    s.Empty = false;
    m_filling = true;
    m_nextBand = band + 1;
}

void VrJEncodeThreads::Submit() {
    if (!m_filling) VRJ_RAISE(VrJExcept_Internal);
    Slot& s = *m_slots[m_fill];
    // The rows come once: a band coded again is in the store already.
    s.Convert = !m_frame.CoefficientInput() && !(m_whole && m_output);
    s.Output = m_output;
    s.First = m_first;
    s.Last = m_last;
    m_filling = false;
    m_pool.Submit(s.Group, s);
    ++m_submitted;
}

void VrJEncodeThreads::SubmitEmpty(const short* zeros) {
    if (m_whole) VRJ_RAISE(VrJExcept_Internal);
    if (!m_pieces && !m_filling) {
        // Each scan codes the bands in order, one task a band: for runs it
        // is cheaper to let the bands in flight end and code them here.
        while (m_retired < m_submitted) retire();
        for (VrJHuffEncoder* e : m_main) e->EncodeEmptyRow(zeros);
        ++m_nextBand;
        return;
    }
    if (!m_filling) acquire(m_nextBand);
    Slot& s = *m_slots[m_fill];
    s.Band = const_cast<short*>(zeros);  // read only: the scans and the band after read it
    s.Empty = true;
    Submit();
}

void VrJEncodeThreads::retire() {
    const std::uint64_t job = m_retired++;
    Slot& s = slot_of(job);
    m_pool.Wait(s.Group);
    if (m_pieces && s.Output) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [&] { return m_joined > job || s.JoinError; });
        if (s.JoinError) std::rethrow_exception(s.JoinError);
    }
    if (m_pieces) {
        if (s.Output)
            for (int i = s.First; i < s.Last; ++i) {
                const VrJMemOStream& j = *s.Joined[static_cast<std::size_t>(i)];
                if (j.Size())
                    m_sinks[static_cast<std::size_t>(i)]->Write(
                        j.Data(), static_cast<unsigned long>(j.Size()));
            }
    } else {
        // Every scan has coded its part of the band.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [&] {
            if (m_scanError) return true;
            for (std::uint64_t next : m_scanNext)
                if (next <= job) return false;
            return true;
        });
        if (m_scanError) std::rethrow_exception(m_scanError);
    }
    if (m_steps) m_progress->SetPos(++*m_steps);
}

void VrJEncodeThreads::run(Slot& s) {
    try {
        if (s.Convert) {
            // The last MCU first: the band after needs no more of this one
            // than its DC values, so its wait ends almost at once.
            const unsigned last = m_frame.McusPerRow() - 1;
            m_frame.ConvertBand(s.Rows.Rows(), s.Band, last, 1);
            m_frame.QuantizeBand(s.Band, s.BandIndex, last, 1);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                s.LastDone = s.Job;
            }
            m_ready.notify_all();
            if (last > 0) {
                m_frame.ConvertBand(s.Rows.Rows(), s.Band, 0, last);
                m_frame.QuantizeBand(s.Band, s.BandIndex, 0, last);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            s.LastDone = s.Done = s.Job;
            if (!m_pieces) start_scans(s.Job);
        }
        m_ready.notify_all();
        if (m_pieces) code(s);
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            s.Failed = s.Job;
        }
        m_ready.notify_all();
        throw;
    }
}

// Called with m_mutex held. Starts just the scans idle at this job; one still behind finds Done
// set when it gets here, as run_scan looks under the same mutex, so no band is missed between
// them.
void VrJEncodeThreads::start_scans(std::uint64_t job) {
    for (std::size_t i = 0; i < m_main.size(); ++i)
        if (!m_scanRunning[i] && m_scanNext[i] == job && !m_scanError) {
            m_scanRunning[i] = 1;
            m_pool.Submit(m_scanGroup, m_scanTasks[i]);
        }
}

void VrJEncodeThreads::run_scan(int scan) {
    const std::size_t u = static_cast<std::size_t>(scan);
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t job = m_scanNext[u];
    const short* band = slot_of(job).Band;
    const bool empty = slot_of(job).Empty;
    lock.unlock();
    try {
        if (empty)
            m_main[u]->EncodeEmptyRow(band);
        else
            m_main[u]->EncodeMCURow(band);
    } catch (...) {
        lock.lock();
        if (!m_scanError) m_scanError = std::current_exception();
        m_scanRunning[u] = 0;
        m_ready.notify_all();
        return;
    }
    lock.lock();
    m_scanNext[u] = job + 1;
    // On to the next band if it is quantized already (else its task queues this again).
    if (slot_of(job + 1).Done == job + 1 && !m_scanError)
        m_pool.Submit(m_scanGroup, m_scanTasks[u]);
    else
        m_scanRunning[u] = 0;
    m_ready.notify_all();
}

// Waits are for jobs taken from the queue earlier, so running or done. A job
// whose band before failed stops: the host raises that job's failure first.
void VrJEncodeThreads::code(Slot& s) {
    // The band before gives the predictions once its last MCU is quantized.
    const short* prev = nullptr;
    if (s.BandIndex > 0) {
        Slot& p = slot_of(s.Job - 1);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [&] { return p.LastDone == s.Job - 1 || p.Failed == s.Job - 1; });
        if (p.LastDone != s.Job - 1) VRJ_RAISE(VrJExcept_Internal);
        prev = p.Band;
    }
    for (int i = s.First; i < s.Last; ++i) {
        const std::size_t u = static_cast<std::size_t>(i);
        VrJHuffEncoder& e = *s.Pieces[u];
        e.BeginPiece(s.BandIndex, prev, s.Output ? &s.Logs[u] : nullptr);
        if (s.Empty)
            e.EncodeEmptyRow(s.Band);
        else
            e.EncodeMCURow(s.Band);
        e.EndPiece();
    }
    if (!s.Output) return;
    // Joined in order by whichever thread codes the piece the joins wait
    // for; it goes on with the pieces coded meanwhile. Nobody waits for a
    // join but the host, so no worker idles while the pieces go in.
    std::unique_lock<std::mutex> lock(m_mutex);
    s.Coded = s.Job;
    if (m_joining || m_joined != s.Job) return;
    m_joining = true;
    for (;;) {
        Slot& j = slot_of(m_joined);
        if (j.Coded != m_joined || m_joinFailed) break;
        lock.unlock();
        try {
            for (int i = j.First; i < j.Last; ++i) {
                const std::size_t u = static_cast<std::size_t>(i);
                j.Joined[u]->Clear();
                m_joiners[u].Add(j.Logs[u], j.Joined[u].get());
            }
        } catch (...) {
            // That job's failure, raised when the host takes the job.
            lock.lock();
            j.JoinError = std::current_exception();
            m_joinFailed = true;
            break;
        }
        lock.lock();
        ++m_joined;
        m_ready.notify_all();
    }
    m_joining = false;
    m_ready.notify_all();
}

// Drains the jobs and closes the pass: a progressive image waits for its scan chains, an output
// pass pads and flushes its scans, and a counting pass adds up its counts.
void VrJEncodeThreads::EndScans() {
    while (m_retired < m_submitted) retire();
    m_nextBand = 0;  // a second pass starts again
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A counting pass joins nothing and leaves m_joined behind; the first job of an output
        // pass can be joined only if the two agree.
        m_joined = m_submitted;  // nothing in flight
    }
    if (!m_pieces) {
        m_pool.Wait(m_scanGroup);  // the chains have ended with the last band
        return;
    }
    if (m_output) {
        for (int i = m_first; i < m_last; ++i) {
            const std::size_t u = static_cast<std::size_t>(i);
            m_joiners[u].Finish(m_sinks[u]);
        }
        return;
    }
    for (auto& s : m_slots)
        for (std::size_t i = 0; i < m_main.size(); ++i) m_main[i]->AddCounts(*s->Pieces[i]);
}

void VrJEncodeThreads::start_output(int first, int last, VrJOStream* out) {
    for (int i = first; i < last; ++i) {
        const std::size_t u = static_cast<std::size_t>(i);
        m_joiners[u].Reset();
        VrJOStream* own = m_scans[i].Stream;
        m_sinks[u] = out ? out : own;
        if (!out && i == 0) {
            // Its tables and header are in its own stream.
            own->Copy(m_host);
            static_cast<VrJMemOStream*>(own)->Clear();
            m_sinks[u] = m_host;
        }
    }
    m_first = first;
    m_last = last;
    m_output = true;
    m_nextBand = 0;
}

// Any slot may code any band, so the tables go to the pieces of all slots, and no job may be
// running meanwhile.
void VrJEncodeThreads::TakeTables(int first, int last, VrJOStream* out) {
    for (auto& s : m_slots)
        for (int i = first; i < last; ++i) {
            const std::size_t u = static_cast<std::size_t>(i);
            copy_tables(*s->Pieces[u], *m_main[u]);
        }
    start_output(first, last, out);
}

void VrJEncodeThreads::CodeScan(int scan, int& steps) {
    TakeTables(scan, scan + 1, m_host);
    if (m_progress) m_steps = &steps;
    try {
        for (std::uint32_t b = 0; b < m_frame.McuRows(); ++b) {
            acquire(b);
            Submit();
        }
        EndScans();
    } catch (...) {
        m_steps = nullptr;
        throw;
    }
    m_steps = nullptr;
}

void VrJEncodeThreads::PassTask::Run() {
    const VrJFrameLayout& f = Owner->m_frame;
    VrJHuffEncoder& e = *Owner->m_main[static_cast<std::size_t>(Scan)];
    const short* band = Owner->m_store;
    for (std::uint32_t r = 0; r < f.McuRows(); ++r, band += f.BandValues()) e.EncodeMCURow(band);
    e.FinishScan();
}

void VrJEncodeThreads::CodeScans(VrJWrittenTbls& written, int& steps) {
    const std::size_t n = m_main.size();
    m_passTasks.reset(new PassTask[n]);
    m_passGroups.reset(new VrJTaskGroup[n]);
    m_passOuts.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        m_passOuts[i].reset(new VrJMemOStream);
        VrJHuffEncoder& e = *m_main[i];
        e.SetStream(m_passOuts[i].get());
        e.BuildOptimalTbls();
        e.WriteTbls(written.Dc, 0);
        e.WriteTbls(written.Ac, 1);
        e.WriteScanHeader();
    }
    for (std::size_t i = 0; i < n; ++i) {
        m_passTasks[i].Owner = this;
        m_passTasks[i].Scan = static_cast<int>(i);
        m_pool.Submit(m_passGroups[i], m_passTasks[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        m_pool.Wait(m_passGroups[i]);
        m_passOuts[i]->Copy(m_host);
        if (m_progress)
            for (std::uint32_t r = 0; r < m_frame.McuRows(); ++r) m_progress->SetPos(++steps);
    }
}
