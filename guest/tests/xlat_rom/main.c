/* Runs the shared workload from ROM, stores the results at 0x80100000 and
 * ends the run by jumping to PC 0. */
#include "guest/tests/xlat_rom/workload.h"

#define RESULTS ((volatile uint32_t*)0x80100000u)

int main(void) {
  static uint32_t out[XLAT_RESULT_WORDS];
  static uint8_t scratch[64];
  wl_run(out, scratch);
  for (int i = 0; i < XLAT_RESULT_WORDS; i++) RESULTS[i] = out[i];
  RESULTS[XLAT_RESULT_WORDS] = 0x600DF00Du;
  ((void (*)(void))0)();
  return 0;
}
