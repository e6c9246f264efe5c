// oracle: (to be written)
