// vrjidct_sse2: (to be written)
