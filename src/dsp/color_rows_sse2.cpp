// Row colour conversion of the decoding options, SSE2 form.
#include "dsp/color_rows_sse2_forms-inl.h"
