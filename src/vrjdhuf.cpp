// vrjdhuf: (to be written)
