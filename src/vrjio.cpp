// vrjio: (to be written)
