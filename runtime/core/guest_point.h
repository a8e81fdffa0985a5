// Where the guest is, for the devices' diagnostic rings: the function the
// dispatcher last entered, the PC of the last store, the status register and
// whether an interrupt delivery is running. Plain reads of machine state.
#pragma once
#include <cstdint>

struct GuestPoint {
  uint32_t func;
  uint32_t pc;
  uint32_t sr;
  uint8_t in_delivery;
};

GuestPoint guest_point();
