// fuzz_header: the marker parser alone, on arbitrary bytes.
// Also built into tests/regression/regression_test.cpp, which replays tests/regression/files/.
#include <cstddef>
#include <cstdint>

#include "vrjpeg.h"
#include "vrjstreams.h"

namespace fuzz_header_impl {

// Touches every table the parser may have stored, so a dangling or
// half-built table shows up under the sanitizers.
unsigned walk(const VrJDInfoHeader& h) {
    unsigned sum = 0;
    for (int id = 0; id < 4; ++id) {
        for (int ac = 0; ac < 2; ++ac)
            if (const VrJHuffTbl* t = h.HuffTable(id, ac)) sum += t->GetLength() + t->Values()[0];
        if (const VrJQuantTbl* q = h.QuantTable(id)) sum += (*q)[63] + q->GetPrecision();
    }
    if (h.HasImage()) {
        sum += static_cast<unsigned>(h.Width() + h.Height());
        for (int i = 0; i < h.ComponentNumber(); ++i) sum += h.CompInfo(i).Id;
    }
    return sum + h.RestartInterval() + h.ColorSpace() + h.ResX();
}

}  // namespace fuzz_header_impl

using namespace fuzz_header_impl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    volatile unsigned sink = 0;
    for (int withSOI = 1; withSOI >= 0; --withSOI) {
        try {
            VrJMemIStream in(data, size);
            VrJDInfoHeader h(&in, withSOI);
            sink = sink + walk(h);
            // Deep copies and a merge into a header that already holds tables.
            VrJDInfoHeader copy(h);
            VrJDInfoHeader merged;
            merged.OverrideFromHeader(copy);
            merged = h;
            sink = sink + walk(merged);
            // A second stream over the same header: the tables-then-image path.
            VrJMemIStream again(data, size);
            merged.OverrideFromStream(&again, withSOI);
            sink = sink + walk(merged);
        } catch (const VrJExcept&) {
        }
    }
    return 0;
}
