// Cost of the serial port as the guest drives it: register accesses with no
// transfer running, and a whole analog pad poll with its byte timing.
#include <benchmark/benchmark.h>

#include "sio/pad_state.h"
#include "sio/sio.h"

static void BM_StatusReadIdle(benchmark::State& state) {
  sio_reset();
  for (auto _ : state) benchmark::DoNotOptimize(sio_read_register(0x1F801044));
}
BENCHMARK(BM_StatusReadIdle);

static void BM_AnalogPadPoll(benchmark::State& state) {
  sio_reset();
  pad_set_connected(0, 1);
  pad_set_analog_state(0, 1, 0x80, 0x80, 0x80, 0x80);
  const uint8_t packet[9] = {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0};
  for (auto _ : state) {
    sio_write_register(0x1F80104A, 0x1003);
    for (uint8_t b : packet) {
      sio_write_register(0x1F801040, b);
      sio_advance(SIO_BYTE_CYCLES + SIO_ACK_DELAY);
      benchmark::DoNotOptimize(sio_read_register(0x1F801040));
      sio_write_register(0x1F80104A, 0x1013);
    }
    sio_write_register(0x1F80104A, 0);
  }
}
BENCHMARK(BM_AnalogPadPoll);
