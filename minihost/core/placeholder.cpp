// Placeholder: the core library lands with the foundation work.
