// The pack worker: one thread per pack that writes dump PNGs crash-safely
// and loads replacement images; the dump history; pack teardown.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "textures/texpack_pack.h"

// Starts the worker; call with the pack's lock held. False when the thread
// cannot be created (the caller reports it like an allocation failure).
bool texpack_worker_start(TexturePackSession* pack);
// Writes one dump job now (the worker's step; tests call it directly). The
// failure text, if any, goes to *error; an existing target is not an error.
bool texpack_write_dump_job(const DumpJob& job, std::string* error);
// The PNG file bytes of an RGBA8 image: stored (uncompressed) deflate blocks.
bool texpack_png_encode(const Image& image, std::vector<uint8_t>* out);

bool dump_history_contains(const DumpHistory& h, const std::string& name);
// Adds a name, forgetting the oldest when the history is full.
void dump_history_add(DumpHistory* h, const std::string& name);

// Stops the worker (queued dumps are still written, queued image requests
// dropped), joins it and frees everything the pack holds.
void texpack_pack_destroy(TexturePackSession* pack);
// Finalises the dumps, then destroys and frees the pack.
void texpack_pack_free(TexturePackSession* pack);
