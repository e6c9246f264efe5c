// vrbase: (to be written)
