// Speculative decoding of one sequential scan without restart markers: where
// each MCU row's data begins, found by decoders started at guessed offsets.
//
// The entropy data is cut into one share per worker. Worker k > 0 begins at
// its share's first byte as if an MCU began there; a prefix code falls into
// step with the true decoding within a few dozen symbols (measured by
// bench/bench_resync: at most a few hundred blocks). Each worker keeps the
// states at its first block starts; the worker on its left runs on past its
// own share until it stands at one of them with the same block position in
// the MCU: from there both decode alike. Block counts and DC predictions,
// relative to each worker's start, then chain from the left into absolute
// ones, which pick the state at each MCU row's start among those kept (a
// second pass finds them where too many MCUs were to be kept). A share
// whose guessed start meets an invalid code starts again a byte further
// on. The searching runs beside the first bands' decoding. The
// index is only a guess: the band pipeline starts a lane from it, and the
// lane decoding the band before confirms it by its own end state.
#ifndef VRJ_DECODE_SPECULATIVE_SCAN_H
#define VRJ_DECODE_SPECULATIVE_SCAN_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/internal.h"

class VrJThreadPool;
struct VrJHuffDecTbl;

// Where a Huffman decoder stands, independent of how far its bit reader read
// ahead: End is the stream position just after the byte that holds the next
// bit (the next byte's position when R is 0), R the bits of that byte still
// to use, Low their value; Pred the DC predictions.
struct VrJSpecState {
    std::uint64_t End;
    std::uint8_t R;
    std::uint8_t Low;
    bool Valid;
    short Pred[4];

    bool operator==(const VrJSpecState& o) const {
        return End == o.End && R == o.R && Low == o.Low && Pred[0] == o.Pred[0] &&
               Pred[1] == o.Pred[1] && Pred[2] == o.Pred[2] && Pred[3] == o.Pred[3];
    }
    // From a bit reader's buffer (count bits, the oldest highest, taken from
    // the stuffed bytes before stream position `next`).
    static VrJSpecState Of(std::uint64_t next, std::uint64_t acc, int count);
};

// What the skim needs of a sequential scan: per block of an MCU, its tables
// and prediction slot.
struct VrJSpecLayout {
    int Blocks = 0;  // per MCU
    const VrJHuffDecTbl* Dc[10];
    const VrJHuffDecTbl* Ac[10];
    int Slot[10];
};

// The search for the state at the start of each MCU row after the first
// (index band), run as tasks of a pool beside the decoding, which goes on
// without it meanwhile: Start returns at once, and Ready says when States
// holds the result (none where a band's start was not found).
class VrJSpecIndex {
public:
    VrJSpecIndex();
    ~VrJSpecIndex();
    VrJSpecIndex(const VrJSpecIndex&) = delete;
    VrJSpecIndex& operator=(const VrJSpecIndex&) = delete;

    // data: a stream at the scan's data start (cloned here, on the calling
    // thread), dataEnd the position of the marker after it; mcusPerRow,
    // rows: the scan's MCU rows. `shares` shares run as tasks of pool;
    // memory: bytes it may keep of states at MCU starts (beyond them it
    // reads the data once more). Once stop is set the tasks end early; the
    // object outlives the pool's tasks. Problems are not recorded and
    // faults only end the search. False: nothing to search.
    bool Start(const VrJSpecLayout& layout, VrJIStream* data, std::uint64_t dataEnd,
               std::uint32_t mcusPerRow, std::uint32_t rows, int shares, std::size_t memory,
               VrJThreadPool& pool, const std::atomic<bool>* stop);
    // The search has ended; States may be read from then on.
    bool Ready() const { return m_ready.load(std::memory_order_acquire); }
    const std::vector<VrJSpecState>& States() const { return m_out; }
    // Runs the pool's tasks until the search has ended.
    void Wait();

    struct Impl;

private:
    friend struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::vector<VrJSpecState> m_out;
    std::atomic<bool> m_ready{false};
};

#endif
