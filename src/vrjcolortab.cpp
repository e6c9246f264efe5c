// vrjcolortab: (to be written)
