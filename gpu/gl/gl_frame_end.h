// Frame-end records and timed frames on the render thread.
#pragma once
#include <cstdint>

// Emulation thread, end of a guest frame while the render thread owns the
// context: queues the frame-end record when timing is wanted.
void gl_frame_end_queue();
// Render thread, before each record: the frame-end record closes the timed
// frame; any other record opens one when none is open and timing is wanted.
void gl_frame_timing_on_record(uint16_t kind);
