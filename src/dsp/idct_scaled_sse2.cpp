// The 4x4 inverse DCT of scaled decoding, SSE2 form.
#include "dsp/idct_scaled_sse2_forms-inl.h"
