// Socket helpers.
