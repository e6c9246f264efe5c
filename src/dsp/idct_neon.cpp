// Neon form of the 16-bit inverse DCT, identical in result to the portable form (the SSE2 source).
#include "dsp/idct_sse2.cpp"
#include "dsp/neon_names-inl.h"
