// Capture of linked GPU display lists for the automatic HUD layout.
#pragma once
#include <cstdint>

constexpr int kGpuCaptureNodes = 8192;
constexpr int kGpuCaptureCandidates = 2048;

// Reasons a capture went stale, in "stale_why" order.
enum GpuStaleWhy { GPU_STALE_INTERP = 0, GPU_STALE_NODE_MISSING, GPU_STALE_HEADER, GPU_STALE_COUNT, GPU_STALE_CONTENT };

struct GpuUiCandidate {
  uint32_t key;
  int32_t x, w, y, h;  // x relative to the native-wide view x
  int32_t placed_x, root;
  uint32_t src;
  uint16_t rank;
  int32_t band_y, band_h;
  uint8_t op, wide_area, split, not_axis;
  int32_t anchor;    // y: the group's top or bottom
  int32_t anchor_x;  // the thirds anchor of the element, in surface x
  uint32_t words;
  uint64_t hash;
};

struct GpuUiDropped {
  uint8_t op;
  uint16_t rank;
  int32_t x, w, y, h;
};

struct GpuAutoUiState {
  GpuUiCandidate items[kGpuCaptureCandidates];
  int count;
  uint16_t rank = 0xFFFF;  // 0xFFFF when none
  uint8_t dense;
  struct {
    uint32_t opcode, not_axis, degenerate, too_big, cap, rank, stale;
  } rejected;
  uint32_t stale_why[5];
  uint32_t stale_addr;
  uint32_t backing_panels, enclosed_parts;
  GpuUiDropped dropped[8];
  int dropped_count;
  uint64_t candidates, transforms;
  uint32_t grouping_generation;
  uint32_t invalidations;  // records dropped because their packet changed
};

// The DMA's list walker (through the hooks table): a list's transfer starts,
// and each node and packet it visits is compared with the capture.
void gpu_dma_capture_list(uint32_t list_start);
void gpu_dma_capture_check_node(uint32_t node_addr, uint32_t header);
void gpu_dma_capture_check_packet(uint32_t addr, uint32_t words);
const GpuAutoUiState* gpu_auto_ui_state();
int gpu_capture_node_count();
// Clears the grouping (auto-UI switched): items, rank, dense flag, counters.
void gpu_auto_ui_clear();
// The auto-UI record of the packet at physical address `src` with its word
// count and content hash: 1 and the anchors when the record matches (counted
// as a transform); a record of that address with another count or hash drops
// every candidate (counted) and answers 0.
struct GpuAutoUiRecord {
  int32_t anchor_x, anchor_y;
  int duplicate;
};
int gpu_auto_ui_record_find(uint32_t src, uint32_t words, uint64_t hash, GpuAutoUiRecord* out);
// The packet's matching record carries the split mark: it is drawn once per
// half of a split-screen picture. Counts nothing.
int gpu_auto_ui_duplicate(uint32_t src, uint32_t words, uint64_t hash);
