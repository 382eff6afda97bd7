// yuv_hash FILE: the hash the conformance manifest gives for decoded
// pictures, two 64-bit FNV-1a lanes over the file's bytes (the second lane
// starts from the offset basis with its halves swapped), printed as 32 hex
// digits, lane A first.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: yuv_hash FILE\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
  static unsigned char buffer[1 << 16];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
    for (size_t i = 0; i < n; ++i) {
      a = (a ^ buffer[i]) * kPrime;
      b = (b ^ buffer[i]) * kPrime;
    }
  const bool failed = ferror(f);
  fclose(f);
  if (failed) {
    perror(argv[1]);
    return 1;
  }
  printf("%016" PRIx64 "%016" PRIx64 "\n", a, b);
  return 0;
}
