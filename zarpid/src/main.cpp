// Passes the command line to zarpid_main and returns its result.
int zarpid_main(int argc, char** argv);

int main(int argc, char** argv) { return zarpid_main(argc, argv); }
