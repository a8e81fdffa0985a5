// Serial-port and memory-card trace commands over the real rings (a program
// of its own: the shared test support carries empty rings).
#include <gtest/gtest.h>

#include <string>

#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "sio/sio.h"
#include "sio/sio_diag.h"

namespace {
std::string run(const std::string& line) {
  g_dbg.table = dbg_commands;
  dbg_reply_begin();
  dbg_run_request(line.c_str());
  dbg_reply_end(dbg_arg_int(line.c_str(), "id", 0));
  return g_dbg_reply.length ? std::string(g_dbg_reply.data, g_dbg_reply.length) : std::string();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

struct SioCommands : ::testing::Test {
  void SetUp() override { sio_diag_reset(); }
  void TearDown() override { sio_diag_reset(); }
};
}  // namespace

TEST_F(SioCommands, SioTraceWindowKeepsOnlyBytesStillHeld) {
  EXPECT_EQ(run(R"({"id":1,"cmd":"sio_trace","count":5})"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"count\":0,\"entries\":[]}\n");
  // A full ring plus ten: bytes 1..10 have been overwritten.
  const uint32_t n = SIO_TRACE_ENTRIES + 10;
  for (uint32_t i = 1; i <= n; i++) sio_diag_note_byte((uint8_t)i, 0xFF, 0, 0, 0, 0, 0);
  uint32_t index = 0;
  EXPECT_EQ(sio_trace_ring(nullptr, &index), n);
  EXPECT_EQ(index, 10u);
  std::string newest = run(R"({"id":2,"cmd":"sio_trace","count":0})");
  EXPECT_TRUE(has(newest, "\"count\":1,")) << newest;
  EXPECT_EQ(count_of(newest, "{\"seq\":"), 1);
  EXPECT_TRUE(has(newest, "{\"seq\":" + std::to_string(n) + ",\"tx\":\"0x0A\",\"rx\":\"0xFF\",\"mc_pre\":0")) << newest;

  struct Case {
    uint32_t seq, before, after;
    int emitted;
    uint32_t first;
  } cases[] = {
      {8, 8, 16, 14, 11},          // older than the ring: only the held part
      {n - 2, 1, 16, 4, n - 3},    // past the newest: ends at the newest
      {n / 2, 0, 0, 1, n / 2},     // just the byte
  };
  for (const Case& c : cases) {
    std::string r = run("{\"id\":3,\"cmd\":\"sio_trace_window\",\"seq\":" + std::to_string(c.seq) +
                                 ",\"before\":" + std::to_string(c.before) + ",\"after\":" + std::to_string(c.after) + "}");
    EXPECT_TRUE(has(r, "\"emitted\":" + std::to_string(c.emitted) + "}")) << c.seq << r.substr(r.size() - 40);
    EXPECT_TRUE(has(r, "[{\"seq\":" + std::to_string(c.first) + ",")) << c.seq;
  }
  EXPECT_EQ(run(R"({"id":4,"cmd":"sio_trace_window"})"), "{\"id\":4,\"ok\":false,\"error\":\"missing seq\"}\n");
}

TEST_F(SioCommands, CardTxnDumpFiltersBySlotIncludingTheOpenTransaction) {
  // A finished read frame on slot 0, then an open one on slot 1.
  const uint8_t frame[] = {0x81, 0x52, 0x00, 0x00, 0x01, 0x23};
  for (size_t i = 0; i < sizeof frame; i++)
    sio_diag_note_byte(frame[i], 0x5A, i ? 1 : 0, i + 1 < sizeof frame ? 1 : 0, SIO_DEV_CARD, SIO_DEV_CARD, 0);
  sio_diag_note_byte(0x81, 0xFF, 0, 1, 0, SIO_DEV_CARD, 1);
  sio_diag_note_byte(0x57, 0x5A, 1, 2, SIO_DEV_CARD, SIO_DEV_CARD, 1);
  std::string all = run(R"({"id":1,"cmd":"card_txn_dump"})");
  EXPECT_TRUE(has(all, "\"total_closed\":1,\"open\":true,\"slot_filter\":-1,\"count\":1,")) << all;
  EXPECT_TRUE(has(all, "\"sector\":\"0x0123\"")) << all;
  EXPECT_TRUE(has(all, "\"live\":true")) << all;
  EXPECT_TRUE(has(all, "\"emitted\":2}")) << all;
  std::string slot0 = run(R"({"id":2,"cmd":"card_txn_dump","slot":0})");
  EXPECT_FALSE(has(slot0, "\"live\":true")) << slot0;
  EXPECT_TRUE(has(slot0, "\"emitted\":1}")) << slot0;
  std::string slot1 = run(R"({"id":3,"cmd":"card_txn_dump","slot":1})");
  EXPECT_TRUE(has(slot1, "\"cmd\":\"0x57\"")) << slot1;
  EXPECT_TRUE(has(slot1, "\"emitted\":1}")) << slot1;
}

