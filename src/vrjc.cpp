// vrjc: (to be written)
