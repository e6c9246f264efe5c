// vrjdphuf: (to be written)
