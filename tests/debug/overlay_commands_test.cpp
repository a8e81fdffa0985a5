// The overlay capture and compile commands: their reply forms, the dump of
// rewritten pages and the switches they accept.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "debug/dbg_hooks.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_rings.h"
#include "overlay/autocompile.h"
#include "overlay/overlay.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/hash.h"
#include "tests/debug/dbg_test_support.h"

namespace fs = std::filesystem;

namespace {

// Checks the overlay, autocompile, data shard and event ring commands by sending request lines and
// comparing the JSON that comes back. The fixture gives each test its own temporary output folder
// and resets the autocompile and data shard state, and tests mark pages as rewritten by loading a
// bitmap into the page tracker. Other switches, such as native execution, the block list and
// interrupt suppression, are not reset by the fixture, so the tests that change them set them back
// through further commands.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct OverlayCommands : ::testing::Test {
  CpuContext cpu;
  std::string dir;
  void SetUp() override {
    dbg_test_machine(&cpu);
    dir = dbg_test_temp_dir("ovl");
    dbg_set_output_dir(dir.c_str());
    overlay_autocompile_reset();
    datashard_reset();
  }
  // The output folder setting is dropped before the folder itself is deleted. Restoring an
  // all-zero bitmap leaves no page marked for the next test.
  void TearDown() override {
    dbg_set_output_dir(nullptr);
    std::vector<uint32_t> none(bus_dirty_word_count());
    bus_dirty_restore(none.data(), (uint32_t)none.size());
    datashard_reset();
    fs::remove_all(dir);
  }
  // Replaces the whole set of dirty pages instead of adding to it. Page p is bit p & 31 of word p
  // >> 5: page 0x98 is 152, so word 4, bit 24. Page numbers are not range checked here.
  void dirty(std::initializer_list<uint32_t> pages) {
    std::vector<uint32_t> words(bus_dirty_word_count());
    for (uint32_t p : pages) words[p >> 5] |= 1u << (p & 31);
    bus_dirty_restore(words.data(), (uint32_t)words.size());
  }
};

}  // namespace

TEST_F(OverlayCommands, OverlayDumpWritesEachDirtyRunFromTheDefaultFloor) {
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_dump","id":1})"), "{\"id\":1,\"ok\":true,\"regions\":[]}\n");
  // Page 0x98 starts at 0x98000, since a page is 0x1000 bytes. The pattern gives the checksum
  // something other than blank memory to cover.
  for (uint32_t i = 0; i < 0x1000; i++) g_mem.ram[0x98000 + i] = (uint8_t)i;
  // Pages 0x98 and 0x99 touch and must come out as one region of 8192 bytes, while 0xA0 stands
  // alone with 4096. Page 0x10 lies below the default floor and must not show up in this reply.
  dirty({0x10, 0x98, 0x99, 0xA0});
  std::string reply = dbg_test_run(R"({"cmd":"overlay_dump","id":2})");
  char first[160];
  // The checksum covers both pages of the run and also gives the dump file its name.
  uint32_t crc = crc32(g_mem.ram + 0x98000, 0x2000);
  snprintf(first, sizeof first,
           "{\"id\":2,\"ok\":true,\"regions\":[{\"addr\":\"0x00098000\",\"size\":8192,\"crc32\":\"0x%08X\","
           "\"file\":\"%08X.bin\"},{\"addr\":\"0x000A0000\",\"size\":4096,",
           crc, crc);
  // rfind with position 0 can match only at the start, so this tests a prefix without scanning the
  // rest.
  EXPECT_EQ(reply.rfind(first, 0), 0u) << reply;
  char name[32];
  snprintf(name, sizeof name, "/overlays/%08X.bin", crc);
  // A request without "dir" writes to "overlays" inside the output folder.
  EXPECT_EQ(fs::file_size(dir + name), 8192u);
  // From page 0 the run at 0x10000 is included too.
  reply = dbg_test_run(R"({"cmd":"overlay_dump","id":3,"lo":0,"dir":"all"})");
  EXPECT_TRUE(has(reply, "{\"addr\":\"0x00010000\",\"size\":4096,")) << reply;
  EXPECT_TRUE(fs::is_directory(dir + "/all"));
  // A folder outside the output folder is refused.
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"overlay_dump","id":4,"dir":"/tmp/elsewhere/x"})"), "\"ok\":false"));
}

TEST_F(OverlayCommands, StatusAndRunForms) {
  std::string status = dbg_test_run(R"({"cmd":"autocompile_status","id":5})");
  EXPECT_EQ(status.rfind("{\"id\":5,\"ok\":true,\"autocapture_enabled\":", 0), 0u) << status;
  EXPECT_TRUE(has(status, ",\"autocapture\":{\"wedged\":0,\"gate\":\"")) << status;
  EXPECT_TRUE(has(status, "},\"compile\":{\"degraded\":0,\"degraded_reason\":\"\",\"configured\":0,\"state\":\"idle\""))
      << status;
  EXPECT_EQ(status.substr(status.size() - 4), "\"}}\n");
  // After the reset no compile command is configured, so the request is answered as ok but nothing
  // starts.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"autocompile_run","id":6})"),
            "{\"id\":6,\"ok\":true,\"started\":0,\"backend\":\"gcc\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_rescan","id":7})"), "{\"id\":7,\"ok\":true}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_static_entries","id":8})"),
            "{\"id\":8,\"ok\":false,\"error\":\"no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_candidates","id":9})"), "{\"id\":9,\"ok\":true,\"candidates\":[]}\n");
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"overlay_capture_dump","id":10})"), "{\"id\":10,\"ok\":true,\"capture_entries\":"));
  std::string loader = dbg_test_run(R"({"cmd":"overlay_loader_status","id":11})");
  EXPECT_EQ(loader.rfind("{\"id\":11,\"ok\":true,\"active\":0,", 0), 0u) << loader;
  EXPECT_TRUE(has(loader, ",\"image_warm_loaded\":0,\"image_warm_pending\":0}\n")) << loader;
  // Off comes before on, so that native execution is enabled again when the test ends.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_native_off","id":12})"), "{\"id\":12,\"ok\":true,\"native_exec\":0}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_native_on","id":13})"), "{\"id\":13,\"ok\":true,\"native_exec\":1}\n");
}

TEST_F(OverlayCommands, AutocompileRunWhileARunIsInProgress) {
  // The command sleeps for five seconds, which keeps the run in progress while the next requests
  // are made. The second one must then report started 0, still with ok true.
  overlay_autocompile_configure("sh -c \"sleep 5\"", dir.c_str());
  EXPECT_EQ(dbg_test_run(R"({"cmd":"autocompile_run","id":1})"),
            "{\"id\":1,\"ok\":true,\"started\":1,\"backend\":\"gcc\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"autocompile_run","id":2})"),
            "{\"id\":2,\"ok\":true,\"started\":0,\"backend\":\"gcc\"}\n");
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"autocompile_status","id":3})"), "\"state\":\"running\""));
  // Reset here, before TearDown deletes the folder that was handed to the run.
  overlay_autocompile_reset();
}

TEST_F(OverlayCommands, DataShardsSwitchAcceptsOnlyZeroAndOne) {
  const struct {
    const char* line;
    const char* enabled;
  } cases[] = {
      {R"({"cmd":"data_shards","id":1})", "\"enabled\":0"},
      {R"({"cmd":"data_shards","id":1,"enable":1})", "\"enabled\":1"},
      {R"({"cmd":"data_shards","id":1,"enable":2})", "\"enabled\":1"},
      {R"({"cmd":"data_shards","id":1,"enable":0})", "\"enabled\":0"},
      {R"({"cmd":"data_shards","id":1,"enable":"x"})", "\"enabled\":0"},
  };
  // The cases share one switch and must run in this order. The value 2 follows 1, so the reply
  // shows that it leaves the switch on, and the text value follows 0 and leaves it off.
  for (const auto& c : cases) {
    std::string reply = dbg_test_run(c.line);
    EXPECT_EQ(reply.rfind(std::string("{\"id\":1,\"ok\":true,") + c.enabled + ",\"enters\":0,", 0), 0u)
        << c.line << " -> " << reply;
  }
}

TEST_F(OverlayCommands, NativeBlockAndIrqSwitchReplies) {
  // This address is there to be removed: the next request has both "clear" and "addr", and its
  // count of 1 shows that the list is emptied before the new address goes in.
  dbg_test_run(R"({"cmd":"overlay_native_block","id":1,"addr":"0x80100000"})");
  // Blocked addresses are listed without their segment bits, so 0x80200000 comes back as
  // 0x00200000.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_native_block","id":2,"clear":1,"addr":"0x80200000"})"),
            "{\"id\":2,\"ok\":true,\"count\":1,\"hits\":0,\"blocked\":[\"0x00200000\"]}\n");
  dbg_test_run(R"({"cmd":"overlay_native_block","id":3,"clear":1})");
  // A rate limit of 0 is raised to 1, and setting the limit also reports suppression as on.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_irq_ratelimit","id":4,"n":0})"),
            "{\"id\":4,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":1}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_irq_suppress_on","id":5})"),
            "{\"id\":5,\"ok\":true,\"irq_suppress\":1}\n");
  // Comes last so that suppression is off again for whatever runs next.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_irq_suppress_off","id":6})"),
            "{\"id\":6,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":0}\n");
}

TEST_F(OverlayCommands, EventRingTailDumpAndClear) {
  // The ring is shared by the whole process, so it is emptied first to make the total of 5 exact.
  dbg_event_ring_clear();
  for (uint32_t i = 0; i < 5; i++) dbg_event_ring_push(1, 16, i);
  // n is clamped to at least one entry; the newest one is the last pushed.
  std::string tail = dbg_test_run(R"({"cmd":"event_ring_tail","id":1,"n":0})");
  EXPECT_EQ(tail.rfind("{\"id\":1,\"ok\":true,\"ring\":{\"total\":5,\"events\":[", 0), 0u) << tail;
  EXPECT_EQ(tail.substr(tail.size() - 4), "]}}\n") << tail;
  // Without "n" the reply covers all five events. They are counted by the name printed for the
  // kind pushed above.
  std::string all = dbg_test_run(R"({"cmd":"event_ring_tail","id":2})");
  size_t records = 0;
  for (size_t p = all.find("IRQ_DELIVER"); p != std::string::npos; p = all.find("IRQ_DELIVER", p + 1)) records++;
  EXPECT_EQ(records, 5u) << all;

  // A relative path is taken from the output folder, and an absolute one elsewhere is refused
  // below.
  std::string dump = dbg_test_run(R"({"cmd":"event_ring_dump","id":3,"path":"ring.json"})");
  EXPECT_TRUE(has(dump, "\"entries\":5}")) << dump;
  EXPECT_TRUE(fs::exists(fs::path(dir) / "ring.json"));
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"event_ring_dump","id":4,"path":"/tmp/elsewhere/ring.json"})"),
                  "\"ok\":false"));

  EXPECT_EQ(dbg_test_run(R"({"cmd":"event_ring_clear","id":5})"), "{\"id\":5,\"ok\":true,\"cleared\":true}\n");
  // Clearing resets the running total as well as the entries.
  EXPECT_EQ(dbg_event_ring_total(), 0u);
}
