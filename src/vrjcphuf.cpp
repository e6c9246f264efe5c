// vrjcphuf: (to be written)
