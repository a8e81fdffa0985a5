// The device ports that the IO router, the DMA and the scheduler call: each
// device declares its own in its header.
#pragma once
#include <cstdint>

#include "cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/timers.h"
#include "runtime/bus/vblank.h"
#include "sio/sio.h"
#include "spu/spu.h"
