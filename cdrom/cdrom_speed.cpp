// Read speed (divisor and instant budget) and the small accessors that the
// shell, the frame hook and the DMA read log use.
#include <cstring>

#include "cdrom/cdrom_state.h"
#include "runtime/bus/sched.h"

void cdrom_set_speed_divisor(int32_t divisor) { g_cdrom.requested_speed_divisor = divisor; }

// The requested divisor takes effect only here, at the boot-state capture,
// so the BIOS start-up always reads at normal speed.
int32_t cdrom_apply_speed_divisor() {
  g_cdrom.speed_divisor = g_cdrom.requested_speed_divisor;
  return g_cdrom.speed_divisor;
}

void cdrom_set_active_speed_divisor(int32_t divisor) { g_cdrom.speed_divisor = divisor; }

void cdrom_set_instant_max_per_frame(int32_t n) {
  if (n < 1) n = 1;
  if (n > 4096) n = 4096;
  g_cdrom.instant_max_per_frame = n;
}

int32_t cdrom_instant_max_per_frame() { return g_cdrom.instant_max_per_frame; }

void cdrom_set_region(const char* four_letters) {
  if (!four_letters) return;
  std::memcpy(g_cdrom.region, four_letters, 4);
}

int32_t cdrom_setloc_lba() { return g_cdrom.setloc_lba; }
int32_t cdrom_last_sector_lba() { return g_cdrom.last_sector_lba; }
bool cdrom_xa_stream_active() { return g_cdrom.xa_stream_active; }

bool cdrom_streaming() {
  const CdromState& c = g_cdrom;
  return c.xa_stream_active ||
         (c.reading && (c.mode & (CDROM_MODE_XA_ADPCM | CDROM_MODE_WHOLE_SECTOR | CDROM_MODE_XA_FILTER)));
}

bool cdrom_data_read_active() { return g_cdrom.reading && !g_cdrom.xa_stream_active; }
uint64_t cdrom_dataready_fires() { return g_cdrom.dataready_fires; }

uint64_t cdrom_resync_read_deadline() {
  CdromState& c = g_cdrom;
  uint64_t r;
  if (c.reading && c.read_delay > 0) {
    c.next_sector_cycle = cdrom_now() + (uint64_t)c.read_delay;
    r = c.next_sector_cycle;
  } else if (c.reading) {
    r = 1;
  } else {
    c.next_sector_cycle = 0;
    r = 0;
  }
  c.lid_close_cycle = 0;
  c.lid_open = 0;
  c.shell_open_latch = 0;
  c.lid_report_pending = 0;
  return r;
}

void cdrom_tick_1ms() { cdrom_event_tick(33868); }
