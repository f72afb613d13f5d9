// Compiled against one layer's include tree by the layers test: with
// LAYER_HEADER naming a header of that layer or one below it, it builds; with
// one of a layer above it, it must not.
#include LAYER_HEADER

int main() { return 0; }
