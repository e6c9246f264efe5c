// The accurate inverse DCT, SSE2 form.
#include "dsp/idct_accurate_sse2_forms-inl.h"
