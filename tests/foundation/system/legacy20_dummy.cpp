// Stand-in for the legacy 2.x library: loading it is all that is asked of it.
extern "C" int farmcore20_marker() { return 20; }
