// Hot functions built twice on x86-64 ELF targets: the baseline form and one
// for processors with BMI2, whose shifts by a register count are single
// flag-free instructions (the arithmetic decoder shifts by a register on every
// bin). The loader picks the form once, from the processor's features; both
// compute the same. GCC only: Clang wants the attribute on every declaration
// seen by a caller, and its builds (sanitizer, fuzzing) run the plain form.
#pragma once

#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(ZAR_NO_CPU_CLONES)
#define ZAR_BMI2_CLONES __attribute__((target_clones("default", "bmi2")))
#else
#define ZAR_BMI2_CLONES
#endif
