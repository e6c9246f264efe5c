// vrjdhdr: (to be written)
