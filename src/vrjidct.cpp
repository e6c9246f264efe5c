// vrjidct: (to be written)
