// The save-state container on the real devices: what a state holds and in
// which order, the round trip, and every refusal leaving the machine as it was.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "gpu/screen_filter.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "savestate/savestate_format.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "tests/savestate/savestate_fixture.h"

using Bytes = std::vector<uint8_t>;

namespace {

class Container : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override { ss_machine_reset(&cpu); }
};

TEST_F(Container, HeaderAndChunkOrder) {
  Bytes s = ss_raw_state(&cpu);
  ASSERT_GE(s.size(), 36u);
  EXPECT_EQ(0, memcmp(s.data(), "BXSP", 4));
  EXPECT_EQ(9u, ss_u32(s, 4));
  EXPECT_EQ(kSsBios, ss_u32(s, 8));
  EXPECT_EQ(kSsEntry, ss_u32(s, 12));
  EXPECT_EQ(0x0BEA7895u, ss_u32(s, 16));
  EXPECT_EQ(0x2001Eu, ss_u32(s, 20));
  EXPECT_EQ(18u, ss_u32(s, 24));
  EXPECT_EQ(19u, ss_u32(s, 28));
  std::vector<uint32_t> ids;
  for (const SsChunk& c : ss_parse(s)) ids.push_back(c.id);
  const std::vector<uint32_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14, 18, 21, 20};
  EXPECT_EQ(want, ids);
}

TEST_F(Container, LoadAccelerationAddsTheLastChunk) {
  sched_loadaccel_set_multiplier(4);
  Bytes s = ss_raw_state(&cpu);
  sched_loadaccel_set_multiplier(1);
  std::vector<SsChunk> chunks = ss_parse(s);
  ASSERT_EQ(20u, chunks.size());
  EXPECT_EQ(20u, ss_u32(s, 28));
  EXPECT_EQ(19u, chunks.back().id);
  EXPECT_EQ(12u, chunks.back().payload.size());
}

TEST_F(Container, LzcrIsWrittenFromLzcs) {
  struct Case {
    uint32_t lzcs, lzcr;
  } cases[] = {{1, 31}, {0x40000000u, 1}, {0, 32}, {0xFFFFFFFFu, 32}, {0xFFFF0000u, 16}};
  for (const Case& k : cases) {
    cpu.cop2_data[30] = k.lzcs;
    cpu.cop2_data[31] = 7;  // stale: never written as it stands
    std::vector<SsChunk> chunks = ss_parse(ss_raw_state(&cpu));
    ASSERT_EQ(1u, chunks[0].id);
    EXPECT_EQ(k.lzcr, ss_u32(chunks[0].payload, (32 + 3 + 32 + 31) * 4)) << std::hex << k.lzcs;
  }
}

TEST_F(Container, CompressionStartsAt256Bytes) {
  Bytes payload(256, 0xAB);
  SavestateSink sink = {nullptr, nullptr, 0, 0, 0};
  ASSERT_TRUE(savestate_put_chunk(&sink, 99, payload.data(), 255));
  ASSERT_TRUE(savestate_put_chunk(&sink, 99, payload.data(), 256));
  Bytes out(sink.data, sink.data + sink.size);
  free(sink.data);
  EXPECT_EQ(0u, ss_u32(out, 4));                  // stored
  EXPECT_EQ(255u, ss_u32(out, 8));
  const size_t second = 16 + 255;
  EXPECT_EQ(1u, ss_u32(out, second + 4));         // compressed
  EXPECT_EQ(256u, ss_u32(out, second + 16));      // raw length in front of the stream
  EXPECT_EQ(256u * 1024, sink.capacity);          // an empty memory sink grows to 256 KiB first
  // A raw sink never compresses.
  SavestateSink raw = {nullptr, nullptr, 0, 0, 1};
  ASSERT_TRUE(savestate_put_chunk(&raw, 99, payload.data(), 256));
  EXPECT_EQ(0u, ss_u32(Bytes(raw.data, raw.data + raw.size), 4));
  free(raw.data);
  // Null data with a length fails.
  EXPECT_FALSE(savestate_put_chunk(&raw, 99, nullptr, 4));
}

TEST_F(Container, RoundTripRestoresTheMachine) {
  for (int compressed = 0; compressed < 2; compressed++) {
    ss_machine_reset(&cpu);
    ss_scribble(&cpu, 1);
    Bytes state = compressed ? ss_compressed_state(&cpu) : ss_raw_state(&cpu);
    const std::string before = ss_machine_digest(&cpu);
    ss_scribble(&cpu, 2);
    ASSERT_NE(before, ss_machine_digest(&cpu));
    ASSERT_TRUE(savestate_load_blob(state.data(), state.size(), kSsBios, kSsEntry, &cpu)) << compressed;
    EXPECT_EQ(before, ss_machine_digest(&cpu)) << compressed;
  }
}

// A state an earlier build's writer made of this machine (seed 5, load
// acceleration 4: every chunk but the enhancement memory). Today's writer
// must make the same chunks and today's reader must take it, so states
// cross between the builds both ways.
TEST_F(Container, StateOfAnEarlierBuildIsWrittenTheSameAndLoads) {
  const char* src = getenv("VELDRUN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string path = std::string(src) + "/tests/savestate/fixtures/scribble5_accel4.pst";
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr) << path;
  Bytes earlier(64 * 1024);
  earlier.resize(fread(earlier.data(), 1, earlier.size(), f));
  fclose(f);
  ASSERT_GT(earlier.size(), 36u);
  // The code-generation words follow the translator, not the format.
  ss_put32(&earlier, 16, ss_u32(ss_raw_state(&cpu), 16));
  ss_put32(&earlier, 24, ss_u32(ss_raw_state(&cpu), 24));

  sched_loadaccel_set_multiplier(4);
  ss_scribble(&cpu, 5);
  const std::string machine = ss_machine_digest(&cpu);
  const Bytes now = ss_compressed_state(&cpu);
  EXPECT_EQ(0, memcmp(now.data(), earlier.data(), 36));
  const std::vector<SsChunk> a = ss_parse(earlier), b = ss_parse(now);
  ASSERT_EQ(a.size(), 20u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    SCOPED_TRACE(a[i].id);
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].payload, b[i].payload);
  }
  // Which chunks are compressed.
  auto packed = [](const Bytes& s) {
    std::vector<uint32_t> v;
    size_t pos = 36;
    for (uint32_t i = 0; i < ss_u32(s, 28); i++) {
      v.push_back(ss_u32(s, pos + 4));
      pos += 16 + ss_u32(s, pos + 8);
    }
    return v;
  };
  EXPECT_EQ(packed(earlier), packed(now));

  ss_machine_reset(&cpu);
  sched_loadaccel_set_multiplier(4);
  ASSERT_TRUE(savestate_load_blob(earlier.data(), earlier.size(), kSsBios, kSsEntry, &cpu));
  EXPECT_EQ(machine, ss_machine_digest(&cpu));
  sched_loadaccel_set_multiplier(1);
}

TEST_F(Container, HeaderReasons) {
  Bytes good = ss_raw_state(&cpu);
  char reason[256];
  EXPECT_FALSE(savestate_check_header(good.data(), 35, kSsBios, kSsEntry, reason, sizeof reason));
  EXPECT_STREQ("missing_or_truncated", reason);
  EXPECT_FALSE(savestate_check_header(good.data(), 0x4000001, kSsBios, kSsEntry, reason, sizeof reason));
  EXPECT_STREQ("too_large", reason);

  Bytes bad = good;
  ss_put32(&bad, 0, 0x11111111);
  ss_put32(&bad, 4, 3);
  EXPECT_FALSE(savestate_check_header(bad.data(), bad.size(), kSsBios ^ 1, kSsEntry, reason, sizeof reason));
  char want[200];
  snprintf(want, sizeof want, "magic=11111111(want 50535842),version=3(want 7..9),bios=%08X(want %08X)", kSsBios,
           kSsBios ^ 1);
  EXPECT_STREQ(want, reason);

  EXPECT_FALSE(savestate_check_header(good.data(), good.size(), kSsBios, 0x80011234u, reason, sizeof reason));
  snprintf(want, sizeof want, "entry=%08X(want 80011234)", kSsEntry);
  EXPECT_STREQ(want, reason);

  // Taken with 8 MiB of RAM, loaded into a 2 MiB run: that reason alone.
  bad = good;
  ss_put32(&bad, 32, ss_u32(good, 32) ^ SAVESTATE_LAYOUT_RAM8_TAG);
  ss_put32(&bad, 4, 3);
  EXPECT_FALSE(savestate_check_header(bad.data(), bad.size(), kSsBios, kSsEntry, reason, sizeof reason));
  EXPECT_STREQ("main_ram=8MiB(want 2MiB)", reason);

  // The verdict without a reason buffer is the same; a tiny buffer cuts.
  EXPECT_TRUE(savestate_check_header(good.data(), good.size(), kSsBios, kSsEntry, nullptr, 0));
  char tiny[8];
  EXPECT_FALSE(savestate_check_header(good.data(), good.size(), kSsBios ^ 1, kSsEntry, tiny, sizeof tiny));
  EXPECT_STREQ("bios=1B", tiny);
}

// Streams the loader must refuse before it touches anything.
TEST_F(Container, RefusedStreamsLeaveTheMachineUntouched) {
  ss_scribble(&cpu, 1);
  Bytes good = ss_compressed_state(&cpu);
  std::vector<SsChunk> chunks = ss_parse(good);
  auto with = [&](std::vector<SsChunk> cs) { return ss_build(good, cs); };
  auto find = [&](uint32_t id) {
    for (size_t i = 0; i < chunks.size(); i++)
      if (chunks[i].id == id) return i;
    return (size_t)0;
  };
  // Each refusal names its reason (the start of the reason is compared).
  struct Case {
    const char* name;
    Bytes stream;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated", Bytes(good.begin(), good.end() - 100), "chunk "});
  Bytes b = good;
  ss_put32(&b, 28, 0);
  cases.push_back({"zero chunks", b, "chunk_count=0(want 1..256)"});
  b = good;
  ss_put32(&b, 28, 257);
  cases.push_back({"257 chunks", b, "chunk_count=257(want 1..256)"});
  b = good;
  b[36 + 8] ^= 0x40;  // first chunk's length
  cases.push_back({"chunk header bit", b, "chunk id="});
  b = good;
  b[36 + 4] = 2;  // compression flag
  cases.push_back({"compression flag 2", b, "chunk id=1: compression flag 2"});
  {
    // A flipped bit in the check word that ends RAM's zlib stream.
    size_t off = 36;
    for (size_t i = 0; i < find(SS_CHUNK_RAM); i++) off += 16 + chunks[i].stored.size();
    b = good;
    b[off + 16 + chunks[find(SS_CHUNK_RAM)].stored.size() - 1] ^= 0x01;
    cases.push_back({"compressed payload bit", b, "chunk id=2: inflate failed"});
  }
  std::vector<SsChunk> cs = chunks;
  cs[find(SS_CHUNK_SCRATCHPAD)].payload.resize(1000);
  cases.push_back({"wrong-size chunk", with(cs), "chunk id=3: size 1000"});
  cs = chunks;
  cs.push_back(cs[find(SS_CHUNK_BOOT_FLAG)]);
  cases.push_back({"second chunk 18", with(cs), "chunk id=18 twice"});
  cs = chunks;
  cs[find(SS_CHUNK_BOOT_FLAG)].payload = {2, 0, 0, 0};
  cases.push_back({"chunk 18 holding 2", with(cs), "chunk id=18: size 4"});
  cs = chunks;
  cs.erase(cs.begin() + find(SS_CHUNK_BOOT_FLAG));
  cases.push_back({"version 9 without chunk 18", with(cs), "chunk id=18 missing"});
  cs = chunks;
  cs.erase(cs.begin() + find(SS_CHUNK_DMA));
  cases.push_back({"missing DMA", with(cs), "chunk id=12 missing"});
  {
    // Two chunks of an unknown id, 40 KiB of deflate each claiming 40 MiB:
    // together over the 64 MiB one stream may inflate to.
    Bytes zeros(40u << 20, 0);
    uLongf packed_size = compressBound((uLong)zeros.size());
    Bytes packed(packed_size);
    ASSERT_EQ(Z_OK, compress2(packed.data(), &packed_size, zeros.data(), (uLong)zeros.size(), 9));
    b = with(chunks);
    ss_put32(&b, 28, (uint32_t)chunks.size() + 2);
    for (int i = 0; i < 2; i++) {
      size_t at = b.size();
      b.resize(at + 20 + packed_size);
      ss_put32(&b, at, 40);
      ss_put32(&b, at + 4, 1);
      ss_put32(&b, at + 8, (uint32_t)packed_size + 4);
      ss_put32(&b, at + 12, 0);
      ss_put32(&b, at + 16, (uint32_t)zeros.size());
      memcpy(b.data() + at + 20, packed.data(), packed_size);
    }
    cases.push_back({"inflating past 64 MiB", b, "chunk id=40: raw length"});
  }

  ss_scribble(&cpu, 2);
  const std::string before = ss_machine_digest(&cpu);
  for (const Case& c : cases) {
    EXPECT_FALSE(savestate_load_blob(c.stream.data(), c.stream.size(), kSsBios, kSsEntry, &cpu)) << c.name;
    EXPECT_FALSE(savestate_last_load_touched_machine()) << c.name;
    EXPECT_EQ(0u, std::string(savestate_last_load_reason()).rfind(c.reason, 0))
        << c.name << ": " << savestate_last_load_reason();
    EXPECT_EQ(before, ss_machine_digest(&cpu)) << c.name;
  }
}

TEST_F(Container, OptionalAndUnknownChunks) {
  ss_scribble(&cpu, 1);
  Bytes good = ss_raw_state(&cpu);
  const std::string saved = ss_machine_digest(&cpu);
  std::vector<SsChunk> cs = ss_parse(good);
  // Version 8 without chunk 18, without chunks 16 and 20, with ids 0 and 22.
  std::vector<SsChunk> v8;
  for (const SsChunk& c : cs)
    if (c.id != SS_CHUNK_BOOT_FLAG && c.id != SS_CHUNK_ICACHE && c.id != SS_CHUNK_CPU_TIMING) v8.push_back(c);
  v8.push_back({0, {1, 2, 3}, {}});
  v8.push_back({22, {4, 5}, {}});
  Bytes s = ss_build(good, v8);
  ss_put32(&s, 4, 8);
  s.push_back(0xEE);  // bytes after the last chunk are ignored
  ss_scribble(&cpu, 2);
  ASSERT_TRUE(savestate_load_blob(s.data(), s.size(), kSsBios, kSsEntry, &cpu));
  EXPECT_EQ(saved, ss_machine_digest(&cpu));
  // The same stream marked version 9 lacks its boot flag.
  ss_put32(&s, 4, 9);
  EXPECT_FALSE(savestate_load_blob(s.data(), s.size(), kSsBios, kSsEntry, &cpu));
}

TEST_F(Container, VramMirrorCopiesOnlyDirtyRows) {
  gpu_vram_dirty_set_tracking(1);
  uint16_t* vram = gpu_vram_base();
  ASSERT_NE(nullptr, vram);
  savestate_vram_mirror_reset();
  ASSERT_TRUE(savestate_sync_vram_mirror());
  EXPECT_FALSE(savestate_vram_mirror_incremental());
  // Row 7 changes and is marked; row 9 changes behind the tracker's back.
  vram[7 * 1024] = 0x1234;
  vram[9 * 1024] = 0x4321;
  gpu_mark_vram_row_dirty(7);
  ASSERT_TRUE(savestate_sync_vram_mirror());
  EXPECT_TRUE(savestate_vram_mirror_incremental());
  EXPECT_EQ(1u, savestate_vram_mirror_dirty_rows());
  uint16_t row7, row9;
  memcpy(&row7, g_vram_mirror.pixels + 7 * 2048, 2);
  memcpy(&row9, g_vram_mirror.pixels + 9 * 2048, 2);
  EXPECT_EQ(0x1234, row7);
  EXPECT_NE(0x4321, row9);
  gpu_vram_dirty_set_tracking(0);
}

}  // namespace
