#include <cstdio>

int zarpid_main(int, char**) {
  printf("zarpid: the decoder is not built yet.\n");
  return 1;
}
