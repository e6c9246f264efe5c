// Neon forms of the decoding options' accurate and 4x4 inverse DCTs into bytes, identical in result
// to the portable forms (the SSE2 source).
#include "dsp/idct_accurate_sse2.cpp"
#include "dsp/neon_names-inl.h"
