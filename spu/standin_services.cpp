// Stand-ins for services of subsystems that are not yet part of the build.
// Each is weak so the real definition replaces it as soon as its subsystem
// is linked in; delete each one when its subsystem lands.
#include "spu/spu_services.h"

// Stand-in: the scheduler's clock (runtime/bus). Without a scheduler nothing
// advances the clock, so the SPU renders nothing on its own.
__attribute__((weak)) uint64_t sched_now() { return 0; }

// Stand-in: the interrupt controller (runtime/bus). Nothing to raise yet.
__attribute__((weak)) void irq_raise(int line, uint32_t detail) {}

// Stand-in: the interrupt controller's audio clock hook registration.
__attribute__((weak)) void irq_set_audio_hook(AudioClockHook hook) {}

// Stand-in: the shell's host frame counter (app).
__attribute__((weak)) uint64_t host_frame_count = 0;

// Stand-in: the shell's master volume (app); full volume.
__attribute__((weak)) int host_master_volume() { return 100; }

// Stand-in: netplay (no transport in this build either).
__attribute__((weak)) int netplay_is_resimulating() { return 0; }

// Stand-in: the rollback self-check (savestate); never in a window.
__attribute__((weak)) int rollback_selfcheck_in_window() { return 0; }
