// vrjfdct: (to be written)
