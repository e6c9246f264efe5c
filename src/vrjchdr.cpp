// vrjchdr: (to be written)
