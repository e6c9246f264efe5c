// vrjccolor: (to be written)
