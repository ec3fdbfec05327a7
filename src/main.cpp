// PLACEHOLDER: start-up is built by the start-up work.
int main() { return 101; }
