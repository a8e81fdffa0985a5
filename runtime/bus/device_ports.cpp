// The device table the bus and the scheduler call (runtime/bus/device_ports.h).
#include "runtime/bus/device_ports.h"

#include "cdrom/cdrom.h"
#include "runtime/core/icache.h"
#include "sio/sio.h"
#include "spu/spu.h"

namespace {
// Constant, so both tables below are filled at load time, before any
// constructor or test runs.
constexpr DevicePorts kConsole = {
    cdrom_read_register,
    cdrom_write_register,
    cdrom_cycles_to_next_event,
    cdrom_event_tick,
    cdrom_dma_data_ready,
    cdrom_dma_read_word,
    cdrom_dma_sector_words,
    cdrom_last_sector_lba,
    cdrom_dma_position,
    sio_read_register,
    sio_write_register,
    sio_tick,
    sio_advance,
    sio_cycles_to_next_event,
    sio_reads_move_events,
    sio_card_active,
    sio_byte_seq,
    spu_dma_write_word,
    spu_dma_read_word,
    icache_model_init,
    icache_fetch,
    icache_tag_store,
};
}  // namespace

DevicePorts device_ports = kConsole;
const DevicePorts device_ports_console = kConsole;
