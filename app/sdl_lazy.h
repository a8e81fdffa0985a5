// SDL is loaded on the program's first SDL call instead of when the program
// starts (the stubs come from cmake/SdlLazy.cmake).
#pragma once

extern "C" {
// Called by the stubs on their first use: loads SDL once (a failure ends the
// program with a message) and answers the address of SDL's function number
// `index`.
void* veldrun_sdl_bind(unsigned index);
}
