// Placeholder: the host lands with the foundation work.
