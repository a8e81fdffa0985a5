// Snapshots of HD upload tracking ("HDT1" blobs): written with save states
// and when a pack is reopened, read back only when every record is sound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "textures/hdpack.h"

enum : size_t { HDT1_HEADER_BYTES = 24, HDT1_MAX_BYTES = 8388608 };

// Writes a new blob from the C heap (the caller frees it). Without a context
// the blob is the empty header with next upload id 1.
bool TrackingSnapshotWrite(const ReplacementContext* ctx, uint8_t** out_blob, size_t* out_size);
// Outs are written only on success; uploads come back in blob order with
// their bounds made from the pieces.
bool TrackingSnapshotRead(const uint8_t* blob, size_t size, uint64_t* out_next_id,
                          std::vector<HdTrackedUpload>* out_uploads);
bool tracking_snapshot_validate(const uint8_t* blob, size_t size);
// Replaces the context's uploads and id counter; a bad blob changes nothing.
bool tracking_snapshot_apply(ReplacementContext* ctx, const uint8_t* blob, size_t size);
