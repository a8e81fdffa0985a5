// The disc-file pack commands over the real status list and event ring.
#include <gtest/gtest.h>

#include <string>

#include "cdrom/disc_pack.h"
#include "debug/dbg.h"
#include "debug/dbg_internal.h"

namespace {
// Runs one request in-process, without a socket: the command table is installed first, because
// dbg_run_request has to find its commands there, and the reply is closed with the request's own
// id, or 0 if the line carries none. A zero-length reply becomes an empty string without touching
// data.
std::string run(const std::string& line) {
  g_dbg.table = dbg_commands;
  dbg_reply_begin();
  dbg_run_request(line.c_str());
  dbg_reply_end(dbg_arg_int(line.c_str(), "id", 0));
  return g_dbg_reply.length ? std::string(g_dbg_reply.data, g_dbg_reply.length) : std::string();
}
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
}  // namespace

TEST(ResidentCommands, StatusAndEventsAnswerInTheirOwnForms) {
  disc_pack_statuses_clear();
  EXPECT_EQ(run(R"({"id":1,"cmd":"resident_status"})"), "{\"id\":1,\"ok\":true,\"packs\":[]}\n");
  EXPECT_EQ(run(R"({"id":2,"cmd":"resident_events"})"),
            "{\"id\":2,\"ok\":true,\"total\":0,\"capacity\":8192,\"entries\":[]}\n");
  EXPECT_EQ(run(R"({"id":3,"cmd":"resident_events","count":0})"),
            "{\"id\":3,\"ok\":false,\"error\":\"count must be positive\"}\n");

  // No disc mounted: the preparation fails and says why; a title byte that
  // is not UTF-8 still gives valid JSON.
  DiscFileSpec file{"DATA/BIG.BIN", 0, nullptr};
  DiscFilePackSpec spec{};
  spec.struct_size = sizeof spec;
  spec.title = "T\xe9";
  spec.format = "fmt";
  spec.files = &file;
  spec.file_count = 1;
  EXPECT_EQ(disc_pack_prepare(&spec), nullptr);
  std::string status = run(R"({"id":4,"cmd":"resident_status"})");
  EXPECT_TRUE(has(status, "{\"id\":4,\"ok\":true,\"packs\":[{\"title\":\"T\\u00e9\",\"format\":\"fmt\","
                          "\"state\":\"failed\",\"error\":\"DATA/BIG.BIN: "))
      << status;
  // The text stops at "ms": because the elapsed time differs from run to run.
  EXPECT_TRUE(has(status, "\"files\":0,\"modified\":0,\"derived\":0,\"blobs\":0,\"bytes\":0,\"ms\":")) << status;

  for (int i = 0; i < 5; i++) disc_pack_record_event("read", i, 100u + i, 2048, 1);
  // Five events have seq 0 to 4, so count 2 leaves seq 3 and 4. The negative frame_hi shuts
  // nothing out.
  std::string events = run(R"({"id":5,"cmd":"resident_events","count":2,"frame_hi":-7})");
  EXPECT_TRUE(has(events, "{\"id\":5,\"ok\":true,\"total\":5,\"capacity\":8192,\"entries\":[{\"seq\":3,")) << events;
  EXPECT_TRUE(has(events, "\"op\":\"read\",\"file\":4,\"lba\":104,\"bytes\":2048,\"served\":1}]}")) << events;
  // total still says 5 with no entries, since it counts recorded events and not matches.
  EXPECT_TRUE(has(run(R"({"id":6,"cmd":"resident_events","frame_lo":1})"), "\"total\":5,\"capacity\":8192,\"entries\":[]}"));
  disc_pack_statuses_clear();
}
