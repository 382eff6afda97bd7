/*
 * Picks the processor level and fills the global table that sample code calls through. During
 * static initialisation the environment setting is read, capped at what the processor supports,
 * and used to fill the table; select_kernels can refill it later. Filling starts from the portable
 * forms, so an entry a vector level does not replace still works.
 */
#include "kernels.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kLevelNames[KERNEL_LEVELS] = {"portable", "ssse3", "avx2"};

int detect_machine_level() {
#if defined(ZAR_VECTOR_KERNELS) && defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return KERNELS_AVX2;
  if (__builtin_cpu_supports("ssse3")) return KERNELS_SSSE3;
#endif
  return KERNELS_PORTABLE;
}

// The level named by ZAR_KERNELS, else the machine's.
int requested_level() {
  const char* v = getenv("ZAR_KERNELS");
  // An unset or empty variable asks for the highest level, which initial_kernels then cuts down to
  // the machine's.
  if (!v || !*v) return KERNEL_LEVELS - 1;
  for (int l = 0; l < KERNEL_LEVELS; ++l)
    if (strcmp(v, kLevelNames[l]) == 0) return l;
  fprintf(stderr, "ZAR_KERNELS: unknown level \"%s\" (portable, ssse3 or avx2); using the machine's\n",
          v);
  return KERNEL_LEVELS - 1;
}

// -1 means not probed yet. Both variables have constant initialisers, so they are set before
// initial_kernels runs and writes to them.
int g_machine_level = -1;
int g_active_level = KERNELS_PORTABLE;

ZarKernels initial_kernels() {
  ZarKernels k;
  g_active_level = requested_level();
  if (g_active_level > kernel_machine_level()) g_active_level = kernel_machine_level();
  fill_kernels(&k, g_active_level);
  return k;
}

}  // namespace

ZarKernels zar_kernels = initial_kernels();

int kernel_machine_level() {
  if (g_machine_level < 0) g_machine_level = detect_machine_level();
  return g_machine_level;
}

int kernel_active_level() { return g_active_level; }

const char* kernel_level_name(int level) {
  return level >= 0 && level < KERNEL_LEVELS ? kLevelNames[level] : "unknown";
}

void fill_kernels(ZarKernels* k, int level) {
  if (level > kernel_machine_level()) level = kernel_machine_level();
  memcpy(k->luma_mc, kPortableLumaMc, sizeof k->luma_mc);
  k->chroma_mc = portable_chroma_mc;
  k->deblock_luma_rows = portable_deblock_luma_rows;
  k->deblock_luma_columns = portable_deblock_luma_columns;
  k->deblock_chroma_pair_rows = portable_deblock_chroma_pair;
  k->deblock_chroma_pair_columns = portable_deblock_chroma_pair;
  k->transform_add_8x8 = portable_transform_add_8x8;
  k->weight_uni = portable_weight_uni;
  k->weight_bi = portable_weight_bi;
  k->intra16x16_plane = portable_intra16x16_plane;
#if defined(ZAR_VECTOR_KERNELS) && defined(__x86_64__)
  // The order matters: AVX2 forms must go in last to replace SSSE3 ones.
  if (level >= KERNELS_SSSE3) install_ssse3_kernels(k);
  if (level >= KERNELS_AVX2) install_avx2_kernels(k);
#endif
}

int select_kernels(int level) {
  if (level > kernel_machine_level()) level = kernel_machine_level();
  // The lower bound keeps g_active_level a valid level.
  if (level < KERNELS_PORTABLE) level = KERNELS_PORTABLE;
  fill_kernels(&zar_kernels, level);
  g_active_level = level;
  return level;
}
