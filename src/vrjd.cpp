// vrjd: (to be written)
