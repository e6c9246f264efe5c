// Threaded band decoding for one decompressor (InpParams::Threads above 1).
//
// A few band slots form a ring. The entropy decoding of a band runs as a
// task on a lane: a set of scan decoders that decode consecutive bands in
// order. Lane 0 holds the decompressor's own decoders. With restart intervals
// in every scan, a band that begins an interval in every scan starts a new
// chain of bands on the next lane in turn, whose decoders pass over the data
// of the bands before it (a marker search) and restart there; chains decode
// at once. A marker scan per scan, ahead of them, confirms that every marker
// up to there is the RSTn expected, so a chain starts exactly where one
// thread arrives with its predictions reset; elsewhere a band continues the
// chain of the band before it. In strict mode one thread's restart also
// hands the bytes it read ahead back to the marker search: where those hold
// a 0xFF (bytes before a marker that no MCU used) its lane stops, and the
// host decodes the rest alone from that lane's state.
//
// One sequential scan without restart intervals (the whole file, colour or
// gray): the speculative search (speculative_scan.h) runs on the workers
// while the host decodes the first bands itself; once it is ready it gives
// the state at each later band's start, and such a band starts a chain as
// above (SpecStart). The lane that decodes the band before compares its end
// state with it; where they differ, or its data met a fault, the lane stops
// as above and the host goes on alone from it, so a wrong guess costs time,
// never rows.
//
// Several scans without restart intervals (progressive files): each band's
// task runs every scan on it in order, each once that scan is done with the
// band before, so scan s decodes band k while scan s + 1 decodes band
// k - 1; the band stays on its thread while the decoders move from band to
// band, and is finished there after its last scan.
//
// The plain path's inverse transform and colour conversion of a band run on
// the lane too with chains, or as a task of their own, into the slot's rows.
// The host takes bands in order; each task keeps its band's problems and
// exception in the slot, and the host merges or raises them when it takes
// the band, so rows, problems and exceptions come exactly as with one
// thread.
//
// Memory: a slot takes its buffers when its first band with data is
// decoded; in tolerant mode a band whose scans' data had all ended before it
// is zeros, and past the first such band of a lane none is decoded or
// allocated (the host serves the rows or planes it made of the first). The
// slots in flight are as many as Setup::MemoryLimit holds, at least one: a
// header declaring huge bands gets fewer bands ahead, not more memory.
#ifndef VRJ_DECODE_BAND_PIPELINE_H
#define VRJ_DECODE_BAND_PIPELINE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "common/internal.h"
#include "common/thread_pool.h"
#include "decode/speculative_scan.h"

class VrJHuffDecoder;

// Tests: pipelines made from now on wait for the speculative search before
// their first band (true), so that its chains surely run, or decode beside
// it (false, the default).
void vrj_spec_wait_for_search(bool wait);
// Tests: scans side by side also for bands of a few blocks (true), which
// the pipeline otherwise decodes on one lane.
void vrj_wave_any_band(bool any);

class VrJBandPipeline {
public:
    // The plain path's second step: the band's coefficients into its rows.
    typedef void (*FinishFn)(void* ctx, short* band, unsigned char* const* rows);

    explicit VrJBandPipeline(int threads);
    ~VrJBandPipeline();
    VrJBandPipeline(const VrJBandPipeline&) = delete;
    VrJBandPipeline& operator=(const VrJBandPipeline&) = delete;

    // Decoders each scan should have beyond the decompressor's own, for its
    // other lanes: with restart intervals, and for a first sequential scan
    // without (speculative, which decodes a file of that scan alone).
    int ExtraDecoders(unsigned short restart, bool firstSequential) const {
        return restart || firstSequential ? m_laneCount - 1 : 0;
    }

    // During the scan walk, in stream order: the scan's decoder, its restart
    // interval, the MCUs (interleaved) or blocks (one component) an MCU row
    // holds, and its stream at the start of its data (the marker scan reads
    // a clone of it). Then AddExtra for each extra decoder, made like the
    // first; the pipeline owns those.
    void AddScan(VrJHuffDecoder* decoder, unsigned short restart, std::uint32_t unitsPerBand,
                 VrJIStream* stream);
    void AddExtra(VrJHuffDecoder* decoder);
    // After the walk has passed over the last scan's data: the position of
    // the marker that ends it.
    void EndScan(unsigned long offset);

    struct Setup {
        std::uint32_t Bands;     // MCU rows of the image
        std::size_t BandBlocks;  // blocks of one band
        const bool* Keep;        // per scan: decoded (null: all)
        bool Tolerant;
        std::size_t MemoryLimit;  // bytes the slots' buffers may take together
    };
    // Once the scans are walked.
    void Start(const Setup& setup);

    // The decoded coefficients of band n (taken in order, each once): waits
    // for them, adds the band's problems to log and raises its failure.
    // Valid until the next call. planned: the scans Setup::Keep drops are
    // not decoded (chosen by the first call; otherwise every scan is).
    // *zero (when given): tolerant mode, every scan's data had ended before
    // the band, so it is all zeros; with reuse, the caller keeps what it made
    // of such a band, and null comes back for one that was not decoded.
    short* TakeBand(std::uint32_t n, VrJProblemLog* log, bool planned, bool reuse = false,
                    bool* zero = nullptr);
    // The plain path, instead of TakeBand: the rows of band n, made by finish
    // (chosen by the first call; rows x rowBytes per band).
    unsigned char* const* TakeRows(std::uint32_t n, VrJProblemLog* log, FinishFn finish, void* ctx,
                                   unsigned rows, std::size_t rowBytes);

private:
    struct Slot;
    struct Lane;
    struct Scan;
    struct EntropyTask : VrJTask {
        Slot* S = nullptr;
        void Run() override;
    };
    struct FinishTask : VrJTask {
        Slot* S = nullptr;
        void Run() override;
    };

    void begin(bool planned, std::size_t rowBytes);
    void allocate_coefs(Slot& slot);
    void materialize(Slot& slot);
    void admit(std::uint32_t band);
    void admit_ahead(std::uint32_t band);
    bool aligned(std::uint32_t band) const;
    bool startable(std::uint32_t band, int lane);
    void begin_speculative();
    void poll_speculative(std::uint32_t band);
    Slot& wait_band(std::uint32_t n, VrJProblemLog* log);
    void decode_band(Slot& slot);
    void finish_band(Slot& slot);
    void run_entropy(Slot& slot);
    void run_finish(Slot& slot);
    void admit_wave(std::uint32_t band);
    void run_wave(Slot& slot);
    void decode_wave(Scan& scan, Slot& slot);
    void prepare_coefs(Slot& slot);

    int m_threads;
    int m_laneCount;
    std::vector<std::unique_ptr<Scan>> m_scans;
    std::vector<std::unique_ptr<Lane>> m_lanes;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::uint32_t m_bands = 0;
    std::size_t m_bandBlocks = 0;
    bool m_tolerant = false;
    std::size_t m_memoryLimit = 0;
    bool m_chains = false;  // every decoded scan has restart intervals, or m_spec
    // One sequential scan without restart intervals: the state at each band's
    // start found by speculative decoding (speculative_scan.h); a lane starts
    // a chain there, and the lane that decodes the band before confirms it.
    bool m_spec = false;
    const std::vector<VrJSpecState>* m_index = nullptr;
    // The search runs beside the first bands, which go on one lane until
    // it is ready (host only); the first band admitted once it was.
    std::unique_ptr<VrJSpecIndex> m_search;
    bool m_searching = false;
    bool m_waitSearch;  // vrj_spec_wait_for_search when made
    std::uint32_t m_specFrom = 0;
    // Several scans without chains: each band's task runs the scans in
    // order, each once it is done with the band before (scan s on band k
    // while scan s + 1 is on band k - 1), and finishes the band after the
    // last (m_kept: the decoded scans in stream order; their next bands
    // under m_mutex, m_waveDone told when one moves on).
    bool m_wave = false;
    std::vector<Scan*> m_kept;
    std::condition_variable m_waveDone;
    bool m_waveZeroSeen = false;  // the bands' tasks, one after another in band order
    bool m_started = false;
    std::uint32_t m_admitted = 0;  // bands admitted so far
    int m_lastLane = 0;            // the lane of the last band admitted
    int m_chainLane = 0;           // the lane of the last chain begun
    // The plain path's finishing step; null while bands are taken as coefficients.
    FinishFn m_finish = nullptr;
    void* m_finishCtx = nullptr;
    // Tolerant mode: every scan's data had ended before this band, so it and
    // every later band are the same rows (held, with no further decoding).
    unsigned char* const* m_zeroRows = nullptr;
    unsigned long m_rowBytes = 0;
    unsigned m_finishRows = 0;
    // Strict mode, a lane that stopped where a chain could not follow it:
    // the host's own slot, in which it decodes every band from there on.
    std::unique_ptr<Slot> m_alone;
    // The host's own slot for the bands it decodes while the search runs.
    std::unique_ptr<Slot> m_host;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;  // the lanes' queues and busy flags
    // Last: joined first, before anything its tasks use goes.
    std::unique_ptr<VrJThreadPool> m_pool;
};

#endif
