// The compressor's threads: a few band slots converted, transformed and
// quantized on a pool as the rows arrive; sequential scans coded there too,
// one piece per MCU row, and joined in order at bit level; progressive scans
// coded band by band, one task per scan.
#ifndef VRJ_ENCODE_ENCODE_THREADS_H
#define VRJ_ENCODE_ENCODE_THREADS_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/thread_pool.h"
#include "encode/entropy_encoder.h"
#include "encode/frame_layout.h"
#include "encode/scan_script.h"

// Appends pieces to a scan's stream where one encoder would have put their
// bits: a piece starts on a byte of its own, so unless the scan's last
// byte is full its head is unstuffed, shifted and stuffed again; from its
// first restart on its bytes are final.
class VrJPieceJoiner {
public:
    // A scan's first piece comes next.
    void Reset() {
        m_acc = 0;
        m_count = 0;
    }
    // The piece's bytes that are whole once it is in go to out (the last
    // bits wait for the next piece).
    void Add(const VrJPieceLog& piece, VrJOStream* out);
    // Pads the last byte with 1-bits into out.
    void Finish(VrJOStream* out);

private:
    enum { StageSize = 4096, StageLimit = StageSize - 32 };
    void flush() {
        if (m_pos != m_stage) m_out->Write(m_stage, static_cast<unsigned long>(m_pos - m_stage));
        m_pos = m_stage;
    }
    void put_byte(unsigned b) {
        *m_pos++ = static_cast<unsigned char>(b);
        if (b == 0xFF) *m_pos++ = 0;
    }
    // The low n bits of bits, n <= 8.
    void put_bits(std::uint32_t bits, int n);
    // Stuffed bytes from a byte boundary, behind m_count bits.
    void put_shifted(const unsigned char* p, std::size_t n);

    VrJOStream* m_out = nullptr;
    std::uint32_t m_acc = 0;  // the low m_count bits (fewer than 8) wait
    int m_count = 0;
    unsigned char* m_pos = m_stage;
    unsigned char m_stage[StageSize];
};

struct VrJEncodeThreads {
    typedef VrJCompressor::OptimizationPassProgressIndicator Progress;
    // Up to threads threads (the host's and a pool of threads - 1) for the
    // bands of frame. script and scans: the scans planned and their encoders
    // (with their streams), in order; the pieces are made from script.
    // store: the whole image's coefficients when the frame holds them (the
    // optimization pass without two passes), else null. host: where the
    // first scan goes straight on to and the optimization pass writes.
    // Everything given outlives the threads.
    VrJEncodeThreads(const VrJFrameLayout& frame, const VrJScanScript& script,
                     VrJCompressor::EncoderInfoArray& scans, short* store, VrJOStream* host,
                     Progress* progress, int threads);
    // Waits for every task (their failures no longer matter), then joins.
    ~VrJEncodeThreads();
    VrJEncodeThreads(const VrJEncodeThreads&) = delete;
    VrJEncodeThreads& operator=(const VrJEncodeThreads&) = delete;

    // Row y of the band being filled (padded width).
    unsigned char* Row(unsigned y);
    // Coefficient input: where the next band's coefficients go.
    short* NextBand();
    // The band being filled is complete: converted (rows) and coded on the pool.
    void Submit();
    // Coefficient input: the next band is the read-only zeros (not filled),
    // coded as runs.
    void SubmitEmpty(const short* zeros);
    // Every band submitted is done and, for sequential output, joined;
    // statistics counted in pieces are added to the scans' own.
    void EndScans();
    // The pieces of scans first..last-1 take their encoders' tables; from
    // now on they code those scans for output, joined into out (null: each
    // scan's own stream), from band 0 again.
    void TakeTables(int first, int last, VrJOStream* out);
    // Optimization pass of sequential scan i, coefficients all held: the
    // bands coded in pieces and joined into the host's stream; steps counts
    // the rows for the progress indicator.
    void CodeScan(int scan, int& steps);
    // Optimization pass of progressive scans, coefficients all held: every
    // scan gets its tables (DHT and SOS against written, in order) and is
    // coded whole into memory, the scans side by side; then they go to the
    // host's stream in order, with the progress steps one thread gives.
    void CodeScans(VrJWrittenTbls& written, int& steps);

    // Sequential scans are coded in pieces; progressive ones whole, band by band.
    bool Pieces() const { return m_pieces; }

private:
    struct Slot;
    // A progressive scan's task: its part of the next band, then again for
    // the band after once that is quantized. Each scan goes through the
    // bands in order, the scans side by side.
    struct ScanTask final : VrJTask {
        VrJEncodeThreads* Owner = nullptr;
        int Scan = 0;
        void Run() override { Owner->run_scan(Scan); }
    };

    // A progressive scan of the optimization pass, all bands.
    struct PassTask final : VrJTask {
        VrJEncodeThreads* Owner = nullptr;
        int Scan = 0;
        void Run() override;
    };

    void acquire(std::uint32_t band);
    void retire();
    void run(Slot& s);
    void code(Slot& s);
    void run_scan(int scan);
    // Queues the scans waiting for job's band (mutex held).
    void start_scans(std::uint64_t job);
    // Scans first..last-1 start coding for output, their pieces joined into
    // out, or each scan's own stream when out is null. The first scan then
    // goes straight on to the host's stream: nothing comes before it there.
    void start_output(int first, int last, VrJOStream* out);
    Slot& slot_of(std::uint64_t job) { return *m_slots[job % m_slots.size()]; }

    const VrJFrameLayout& m_frame;
    VrJCompressor::EncoderInfoArray& m_scans;
    short* m_store;
    VrJOStream* m_host;
    Progress* m_progress;
    bool m_pieces;
    bool m_output;                // pieces code for output (else they count)
    bool m_whole;                 // the bands lie in the whole-image store
    int m_first = 0, m_last = 0;  // the scans the pieces code now
    std::vector<VrJHuffEncoder*> m_main;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::unique_ptr<ScanTask[]> m_scanTasks;
    VrJTaskGroup m_scanGroup;
    std::vector<std::uint64_t> m_scanNext;    // per scan: the next job it codes (mutex)
    std::vector<char> m_scanRunning;          // per scan: its task is queued or running (mutex)
    std::exception_ptr m_scanError;           // the first failure of a scan (mutex)
    std::unique_ptr<PassTask[]> m_passTasks;  // per scan, the optimization pass
    std::unique_ptr<VrJTaskGroup[]> m_passGroups;
    std::vector<std::unique_ptr<VrJMemOStream>> m_passOuts;
    std::unique_ptr<VrJPieceJoiner[]> m_joiners;  // one per scan (its stage points into it)
    std::vector<VrJOStream*> m_sinks;             // per scan: where the host puts joined bytes
    std::uint64_t m_submitted = 0;                // jobs submitted (a job: one band of one pass)
    std::uint64_t m_retired = 0;                  // jobs waited for and joined
    std::size_t m_fill = 0;                       // the slot being filled
    bool m_filling = false;
    std::uint32_t m_nextBand = 0;  // of the pass going on
    int* m_steps = nullptr;        // the optimization pass counts its rows for the progress
    // Guards the slots' Done, Coded, Failed and JoinError and what follows:
    // tasks wait for the coefficients of the band before, the host for joins.
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::uint64_t m_joined = 0;  // jobs joined, in order
    bool m_joining = false;      // a thread is joining
    bool m_joinFailed = false;   // joins stop at the job that failed
    // Last: joined (and idle) before anything above goes.
    VrJThreadPool m_pool;
};

#endif
