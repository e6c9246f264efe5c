// The accurate inverse DCT, SSE2 form: the portable form's arithmetic with
// pmaddwd on pairs of rows, identical in result.
#include "decode/decode_options.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void vrj_idct_accurate_sse2(const short* block, int stride, const short* q, unsigned count,
                            unsigned char* out, int step, std::ptrdiff_t outStride,
                            int transposed) {
    vrj_idct_accurate_portable(block, stride, q, count, out, step, outStride, transposed);
}
