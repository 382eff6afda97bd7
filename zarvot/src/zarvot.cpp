#include <cstdio>

int zarvot_main(int, char**) {
  printf("zarvot: the encoder is not built yet.\n");
  return 1;
}
