// The accurate inverse DCT, SSE2 form: the portable form's arithmetic with
#include "dsp/idct_accurate_sse2_forms-inl.h"
