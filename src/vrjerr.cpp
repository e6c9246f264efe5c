// vrjerr: (to be written)
