// vrjcp: (to be written)
