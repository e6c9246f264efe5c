// vrjchuf: (to be written)
