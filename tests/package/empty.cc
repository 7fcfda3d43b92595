// An empty program linked with the library: what it must depend on (the
// library, and the C library) and what its start-up costs.
int main() { return 0; }
