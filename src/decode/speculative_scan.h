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
// second pass finds them where too many MCUs were to be kept). The
// index is only a guess: the band pipeline starts a lane from it, and the
// lane decoding the band before confirms it by its own end state.
#ifndef VRJ_DECODE_SPECULATIVE_SCAN_H
#define VRJ_DECODE_SPECULATIVE_SCAN_H

#include <cstdint>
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

// The state at the start of each MCU row after the first (index band), or
// none where it was not found. data: a stream at the scan's data start,
// dataEnd the position of the marker after it; mcusPerRow, rows: the scan's
// MCU rows. Runs `workers` shares as tasks of pool and waits for them;
// memory: bytes it may keep of states at MCU starts (beyond them it reads
// the data once more).
// Problems are not recorded and faults only end the search.
std::vector<VrJSpecState> vrj_speculative_index(const VrJSpecLayout& layout, VrJIStream* data,
                                                std::uint64_t dataEnd, std::uint32_t mcusPerRow,
                                                std::uint32_t rows, int workers, std::size_t memory,
                                                VrJThreadPool& pool);

#endif
