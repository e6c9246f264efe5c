// vrjdcolor: (to be written)
