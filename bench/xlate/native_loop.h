// The guest benchmark loop compiled for the host.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
uint32_t native_bench_loop(uint32_t n);
#ifdef __cplusplus
}
#endif
