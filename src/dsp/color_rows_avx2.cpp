// AVX2 form of the options' row colour conversion (the SSE2 source, 32 pixels a step).
#define VRJ_ROWS_AVX2 1
#include "dsp/color_rows_sse2.cpp"
