// vrjstreams: (to be written)
