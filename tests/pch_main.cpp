// The program that builds the tests' shared precompiled GoogleTest header; it is never run.
int main() { return 0; }
