// Passes the command line to zarvot_main and returns its result as the exit status.
int zarvot_main(int argc, char** argv);

int main(int argc, char** argv) { return zarvot_main(argc, argv); }
