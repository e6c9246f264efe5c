// SSSE3 forms of the decoder's colour converters (the SSE2 source, pshufb interleaving).
#define VRJ_DCOLOR_SSSE3 1
#include "dsp/ycc_to_rgb_sse2.cpp"
