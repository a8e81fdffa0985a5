// Services of other subsystems that the sound code calls, under their own
// names. Until those subsystems are part of the build, standin_services.cpp
// gives weak minimal definitions.
#pragma once
#include <cstdint>

uint64_t sched_now();                          // current guest cycle
void irq_raise(int line, uint32_t detail);     // interrupt controller
typedef void (*AudioClockHook)(uint64_t a, uint64_t b);
void irq_set_audio_hook(AudioClockHook hook);  // vblank / SPU sample tick hook
extern uint64_t host_frame_count;            // shell's host frame count
int host_master_volume();                      // 0..100
int netplay_is_resimulating();
int rollback_selfcheck_in_window();
