// vrjhtbl: (to be written)
