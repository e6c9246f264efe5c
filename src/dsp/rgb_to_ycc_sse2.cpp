// SSE2 forms of the compressor's RGB to YCbCr converters.
#include "dsp/rgb_to_ycc_sse2_forms-inl.h"
