// vrjqtbl: (to be written)
