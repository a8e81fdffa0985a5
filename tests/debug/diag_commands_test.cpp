// Sound, serial-port, memory-card, interrupt/DMA and disc-read commands: the
// edges of their argument clamps, filters and error texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/host_hooks.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "runtime/bus/machine_edge.h"
#include "debug/dbg.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "sio/memcard_file.h"
#include "spu/audio_host.h"
#include "spu/spu.h"
#include "tests/debug/dbg_test_support.h"

namespace {
// Gives each test a powered-on machine with empty cards, sound event rings and DMA trace, so
// replies can be compared with exact totals. Other state the tests touch, such as the frame
// counter, the tap rate, the output folder and the disc roster, isn't covered here; a test that
// changes one of those puts it back itself.
struct DiagCommands : ::testing::Test {
  CpuContext cpu;
  MemcardSlot saved[2];
  void SetUp() override {
    dbg_test_machine(&cpu);
    // The slots are globals shared by the whole test process. They are saved before being zeroed,
    // and TearDown copies them back byte for byte.
    memcpy(saved, g_memcard_slots, sizeof saved);
    memset(g_memcard_slots, 0, sizeof g_memcard_slots);
    spu_events_reset();
    audio_stats_reset();
    dma_trace_clear();
  }
  void TearDown() override {
    memcpy(g_memcard_slots, saved, sizeof saved);
  }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Every value of key in a reply, in order, without the quotes of a string.
std::vector<std::string> values_of(const std::string& text, const std::string& key) {
  // The opening quote is part of the tag, so asking for seq doesn't pick up byte_seq.
  const std::string tag = "\"" + key + "\":";
  std::vector<std::string> out;
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    const size_t from = at + tag.size();
    // A value ends at the first comma or closing brace. That suits numbers and hex strings; a
    // string containing either character would be cut short.
    std::string v = text.substr(from, text.find_first_of(",}", from) - from);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    out.push_back(v);
  }
  return out;
}

// "first-last" of a list of values, "" for none.
std::string first_last(const std::vector<std::string>& v) { return v.empty() ? "" : v.front() + "-" + v.back(); }
}  // namespace

TEST_F(DiagCommands, SpuRamClipsAtTheEndOfSoundRam) {
  // Fills the last 16 bytes before 0x80000 with A0 to AF, so each address has its own value:
  // 0x7FFFE holds AE.
  for (uint32_t i = 0; i < 16; i++) spu_ram()[0x7FFF0 + i] = (uint8_t)(0xA0 + i);
  // A read of 64 bytes at 0x7FFF0 is cut to the 16 that remain. Starting exactly at the end is
  // still ok, with no bytes, while a len of 0 is raised to 1.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"id":1,"cmd":"spu_ram","addr":"0x7FFF0","len":64})",
       "{\"id\":1,\"ok\":true,\"addr\":\"0x7FFF0\",\"len\":16,\"hex\":\"A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\"}\n"},
      {R"({"id":2,"cmd":"spu_ram","addr":"0x80000"})", "{\"id\":2,\"ok\":true,\"addr\":\"0x80000\",\"len\":0,\"hex\":\"\"}\n"},
      {R"({"id":3,"cmd":"spu_ram","addr":"0x7FFFE","len":0})",
       "{\"id\":3,\"ok\":true,\"addr\":\"0x7FFFE\",\"len\":1,\"hex\":\"AE\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.request), c.reply) << c.request;
}

TEST_F(DiagCommands, EmptyEventRingsAndEventKindNames) {
  EXPECT_EQ(dbg_test_run(R"({"id":4,"cmd":"spu_events"})"),
            "{\"id\":4,\"ok\":true,\"total\":0,\"count\":0,\"events\":[]}\n");
  EXPECT_EQ(dbg_test_run(R"({"id":5,"cmd":"audio_events"})"),
            "{\"id\":5,\"ok\":true,\"total\":0,\"count\":0,\"events\":[]}\n");
  for (int i = 0; i < 3; i++) audio_event_record(AUDIO_EV_MUTE, i, 0);
  // Kind 11 has no name and is printed as "?". It is recorded last so that the count of 0 below,
  // which is raised to 1, must return this entry and not a MUTE.
  audio_event_record(11, 7, 9);
  std::string one = dbg_test_run(R"({"id":6,"cmd":"audio_events","count":0})");
  EXPECT_TRUE(has(one, "\"total\":4,\"count\":1,")) << one;
  EXPECT_TRUE(has(one, "\"kind\":\"?\",\"a\":\"0x7\",\"b\":\"0x9\"")) << one;
  // A count far above the four recorded events is accepted and returns what there is.
  std::string all = dbg_test_run(R"({"id":7,"cmd":"audio_events","count":100000})");
  EXPECT_EQ(count_of(all, "\"kind\":\"MUTE\""), 3) << all;
  EXPECT_EQ(dbg_test_run(R"({"id":8,"cmd":"spu_events_reset"})"), "{\"id\":8,\"ok\":true}\n");
}

TEST_F(DiagCommands, AudioWavAnswersMissingPathFirstThenDumpFailed) {
  // Tap 9 comes without a path, and the missing path is what gets reported. The later failures
  // share one text for a bad tap, a bad path and an empty ring, so the reply can't tell them
  // apart.
  EXPECT_EQ(dbg_test_run(R"({"id":1,"cmd":"audio_wav","tap":9})"),
            "{\"id\":1,\"ok\":false,\"error\":\"missing path\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"id":2,"cmd":"audio_wav","path":"out.wav"})"),
            "{\"id\":2,\"ok\":false,\"error\":\"dump failed (bad tap/path or empty ring)\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"id":3,"cmd":"audio_wav","path":"../../escape.wav"})"),
            "{\"id\":3,\"ok\":false,\"error\":\"dump failed (bad tap/path or empty ring)\"}\n");
  std::string stats = dbg_test_run(R"({"id":4,"cmd":"audio_stats"})");
  EXPECT_TRUE(has(stats, "\"taps\":[{\"name\":\"spu_out\",")) << stats;
  EXPECT_TRUE(has(stats, "{\"name\":\"host\",")) << stats;
  EXPECT_TRUE(has(stats, "\"spu_out\":{\"queued\":")) << stats;
}

namespace {
// A file that can't be opened yields an empty vector, which the caller's size check catches before
// any header byte is indexed.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// WAV header fields are little-endian. Each byte is widened to unsigned before the shift, since a
// byte of 0x80 or more shifted by 24 would not fit a signed int. The caller must make sure that at
// + 3 is inside the vector.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
}  // namespace

// One hundred frames on the CD input tap (left i, right -i): which of them
// each request writes, and the requests that write nothing at all.
TEST_F(DiagCommands, AudioWavWritesTheTapsNewestFramesInsideTheStateFolder) {
  std::string dir = dbg_test_temp_dir("wav");
  ASSERT_FALSE(dir.empty());
  dbg_set_output_dir(dir.c_str());
  // The rate differs from the 44100 put back at the end, so the header check below proves that the
  // tap's own rate reaches the file.
  audio_set_tap_rate(AUDIO_TAP_CD_IN, 37800);
  std::vector<int16_t> frames;
  // Left carries the frame number and right its negative, so a shifted start or swapped channels
  // shows up in the sample values.
  for (int i = 0; i < 100; i++) {
    frames.push_back((int16_t)i);
    frames.push_back((int16_t)-i);
  }
  audio_tap_feed(AUDIO_TAP_CD_IN, frames.data(), 100);
  // A start of 10 with count 5 writes frames 10 to 14, and the hex string "0x60" is 96, leaving 4
  // frames. A negative start counts back from the end: -3 gives 100 - 3 = 97, and -1000 stops at
  // frame 0. A start of 100 lies just past the last frame, so nothing is written.
  struct Case {
    const char* args;
    int first, n;  // n 0: the dump fails and no file appears
  } cases[] = {
      {R"("path":"all.wav")", 0, 100},
      {R"("path":"mid.wav","start":10,"count":5)", 10, 5},
      {R"("path":"hex.wav","start":"0x60")", 96, 4},
      {R"("path":"tail.wav","start":-3)", 97, 3},
      {R"("path":"long.wav","start":-1000,"count":2)", 0, 2},
      {R"("path":"late.wav","start":100)", 0, 0},
      {R"("path":"neg.wav","count":-1)", 0, 0},
      {R"("path":"../up.wav")", 0, 0},
  };
  for (const Case& c : cases) {
    std::string reply = dbg_test_run(std::string(R"({"id":5,"cmd":"audio_wav","tap":1,)") + c.args + "}");
    // Skips the eight characters of "path":" to reach the file name, so path has to be the first
    // argument in each case.
    std::string name = c.args + 8;
    name = name.substr(0, name.find('"'));
    // For the name that climbs out of the folder, the place to look is one level up, where the
    // file would land if the path were accepted.
    std::string path = name[0] == '.' ? dir + "/../up.wav" : dir + "/" + name;
    if (c.n == 0) {
      EXPECT_EQ(reply, "{\"id\":5,\"ok\":false,\"error\":\"dump failed (bad tap/path or empty ring)\"}\n") << c.args;
      EXPECT_NE(access(path.c_str(), F_OK), 0) << c.args;
      continue;
    }
    EXPECT_EQ(reply, "{\"id\":5,\"ok\":true,\"tap\":1,\"frames\":" + std::to_string(c.n) +
                         ",\"rate\":37800,\"tap_total\":100}\n")
        << c.args;
    std::vector<uint8_t> wav = file_bytes(path);
    // A 44-byte header plus 4 bytes per frame, so 100 frames make 444 bytes. This is an ASSERT
    // because the checks below index into the vector.
    ASSERT_EQ(wav.size(), 44u + 4u * (size_t)c.n) << c.args;
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8 leading bytes: a file of 5 frames has 64 bytes and stores
    // 56.
    EXPECT_EQ(le32(wav, 4), 36u + 4u * (uint32_t)c.n);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    // Reads two 16-bit fields at once: format 1 in the low half and the channel count 2 in the
    // high half. The check at offset 32 pairs frame size and sample width in the same way.
    EXPECT_EQ(le32(wav, 20), 0x00020001u) << "PCM, two channels";
    EXPECT_EQ(le32(wav, 24), 37800u);
    EXPECT_EQ(le32(wav, 28), 37800u * 4);
    EXPECT_EQ(le32(wav, 32), 0x00100004u) << "4-byte frames of 16-bit samples";
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(le32(wav, 40), 4u * (uint32_t)c.n);
    for (int k = 0; k < c.n; k++) {
      // The two bytes are joined as an int, and the cast restores the sign: 9F FF becomes 0xFF9F,
      // which is -97.
      int16_t l = (int16_t)(wav[44 + 4 * k] | wav[45 + 4 * k] << 8);
      int16_t r = (int16_t)(wav[46 + 4 * k] | wav[47 + 4 * k] << 8);
      EXPECT_EQ(l, c.first + k) << c.args;
      EXPECT_EQ(r, -(c.first + k)) << c.args;
    }
    // rmdir at the end removes an empty folder only, so each file goes as soon as it has been
    // checked.
    unlink(path.c_str());
  }
  // Runs while the output folder is still set and the path is a plain file name, so neither of
  // those explains the failure.
  EXPECT_EQ(dbg_test_run(R"({"id":6,"cmd":"audio_wav","tap":4,"path":"bad.wav"})"),
            "{\"id\":6,\"ok\":false,\"error\":\"dump failed (bad tap/path or empty ring)\"}\n");
  audio_set_tap_rate(AUDIO_TAP_CD_IN, 44100);
  dbg_set_output_dir(nullptr);
  rmdir(dir.c_str());
}

TEST_F(DiagCommands, McStatusShowsUnprintableMagicAsQuestionMarkAndEscapesThePath) {
  // Slot 0 mixes an unprintable byte with a printable one, and its path holds a quote, a backslash
  // and a newline, each needing its own JSON escape. Slot 1 stays absent, yet its magic is still
  // reported. The hex field keeps the raw bytes that "?" hides: 01 43 and 4D C3.
  g_memcard_slots[0].present = 1;
  g_memcard_slots[0].image[0] = 0x01;
  g_memcard_slots[0].image[1] = 'C';
  strcpy(g_memcard_slots[0].path, "cards/a\"b\\c\n.mcd");
  g_memcard_slots[1].image[0] = 'M';
  g_memcard_slots[1].image[1] = 0xC3;
  std::string r = dbg_test_run(R"({"id":2,"cmd":"mc_status"})");
  EXPECT_EQ(r,
            "{\"id\":2,\"ok\":true,\"slot0\":{\"present\":true,\"dirty\":false,"
            "\"path\":\"cards/a\\\"b\\\\c\\u000A.mcd\",\"magic\":\"?C\",\"magic_hex\":\"0143\"},"
            "\"slot1\":{\"present\":false,\"dirty\":false,\"path\":\"\",\"magic\":\"M?\",\"magic_hex\":\"4DC3\"}}\n");
}

TEST_F(DiagCommands, CardBufferDumpChecksSlotThenOffsetThenLength) {
  g_memcard_slots[1].present = 1;
  // Two distinct bytes at the very end of the image, which the last case reads back through a
  // clipped length.
  g_memcard_slots[1].image[MEMCARD_SIZE - 2] = 0xAB;
  g_memcard_slots[1].image[MEMCARD_SIZE - 1] = 0x0C;
  // Request 2 has both a bad slot and a bad offset and gets the slot error. Offset 131072 equals
  // the card size and passes the offset check, but has no bytes left to read, so it fails with the
  // later error; 131073 is refused outright. At 131070 a length of 16 is cut to 2.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"id":1,"cmd":"card_buffer_dump","slot":2})", "{\"id\":1,\"ok\":false,\"error\":\"bad slot\"}\n"},
      {R"({"id":2,"cmd":"card_buffer_dump","slot":2,"offset":131073})", "{\"id\":2,\"ok\":false,\"error\":\"bad slot\"}\n"},
      {R"({"id":3,"cmd":"card_buffer_dump","slot":-1})", "{\"id\":3,\"ok\":false,\"error\":\"bad slot\"}\n"},
      {R"({"id":4,"cmd":"card_buffer_dump","slot":1,"offset":131073})", "{\"id\":4,\"ok\":false,\"error\":\"bad offset\"}\n"},
      {R"({"id":5,"cmd":"card_buffer_dump","slot":1,"len":0})", "{\"id\":5,\"ok\":false,\"error\":\"bad len\"}\n"},
      {R"({"id":6,"cmd":"card_buffer_dump","slot":0})",
       "{\"id\":6,\"ok\":false,\"error\":\"slot empty or read failed\"}\n"},
      {R"({"id":7,"cmd":"card_buffer_dump","slot":1,"offset":131072})",
       "{\"id\":7,\"ok\":false,\"error\":\"slot empty or read failed\"}\n"},
      {R"({"id":8,"cmd":"card_buffer_dump","slot":1,"offset":131070,"len":16})",
       "{\"id\":8,\"ok\":true,\"slot\":1,\"offset\":131070,\"len\":2,\"hex\":\"ab0c\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.request), c.reply) << c.request;
}

TEST_F(DiagCommands, FixedAnswersOfUnfedSerialTraces) {
  // In the card trace reply, count is the request's 99999 limited to 65536, not the number of
  // entries, which is zero. Giving addr_hi alone is enough to set filtered.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"id":1,"cmd":"sio_pc_window"})", "{\"id\":1,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"id":2,"cmd":"sio_ctrl_reg_window","byte_seq":5})",
       "{\"id\":2,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":5,\"entries\":[],\"emitted\":0}\n"},
      {R"({"id":3,"cmd":"card_trace_dump","count":99999,"addr_hi":"0x10"})",
       "{\"id\":3,\"ok\":true,\"total\":0,\"count\":65536,\"filtered\":1,\"entries\":[]}\n"},
      {R"({"id":4,"cmd":"sio_burst_stats"})",
       "{\"id\":4,\"ok\":true,\"calls\":0,\"iters_total\":0,\"iter_max\":0,\"break_idle\":0,\"break_mode_clear\":0,"
       "\"break_capped\":0,\"fires_in_burst\":0,\"last_iters\":0,\"last_break_reason\":\"n/a\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.request), c.reply) << c.request;
}

TEST_F(DiagCommands, InterruptStateAndDmaTraceClear) {
  // Pending is the bitwise AND of status and mask: 0x0D & 0x05 = 0x05, so the bit set only in the
  // status drops out.
  g_irq.i_stat = 0x0D;
  g_irq.i_mask = 0x05;
  // Bits 22, 10 and 0 add up to 0x00400401 and come back as BEV, IM2 and IEc. The command sees
  // this value because SetUp bound this very context.
  cpu.cop0[COP0_SR] = (1u << 22) | (1u << 10) | 1u;
  std::string irq = dbg_test_run(R"({"id":1,"cmd":"irq_state"})");
  EXPECT_TRUE(has(irq, "\"i_stat\":\"0x0000000D\",\"i_mask\":\"0x00000005\",\"pending\":\"0x00000005\","
                       "\"cop0_sr\":\"0x00400401\",\"IEc\":1,\"IM2\":1,\"BEV\":1,"))
      << irq;
  dma_write_reg32(0x1F8010F4, 0);  // a DICR write is traced
  std::string before = dbg_test_run(R"({"id":2,"cmd":"dma_trace_dump","count":1})");
  EXPECT_FALSE(has(before, "\"total\":0,")) << before;
  // The dump before this one showed a nonzero total, so the zero total that follows comes from the
  // clear and not from a trace that was empty all along.
  EXPECT_EQ(dbg_test_run(R"({"id":3,"cmd":"dma_trace_clear"})"), "{\"id\":3,\"ok\":true}\n");
  EXPECT_EQ(dbg_test_run(R"({"id":4,"cmd":"dma_trace_dump"})"),
            "{\"id\":4,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}\n");
  std::string timers = dbg_test_run(R"({"id":5,"cmd":"timers_state"})");
  EXPECT_EQ(count_of(timers, "{\"ch\":"), 3) << timers;
}

// Four CD-ROM transfers started in frames 10..13 and stopped before any data
// came: which of them each request selects.
TEST_F(DiagCommands, DmaCdromHistoryWindow) {
  dma_cd_history_clear();
  dma_write_reg32(0x1F8010F0, 0x0FFFFFFFu);
  // The frame counter is global. It is moved by hand to stamp the transfers and put back before
  // the requests run.
  uint64_t saved_frame = host_frame_count;
  for (int f = 10; f < 14; f++) {
    host_frame_count = (uint64_t)f;
    // Address and length are written before the start, and come back as start_addr and
    // requested_words. The final write of 0 stops the transfer within the same frame.
    dma_write_reg32(0x1F8010B0, 0x4000);
    dma_write_reg32(0x1F8010B4, 16);
    dma_write_reg32(0x1F8010B8, 0x11000000u);
    dma_write_reg32(0x1F8010B8, 0);
  }
  host_frame_count = saved_frame;
  // The frame bounds apply first and count then limits what is left: from frame 12 on there are
  // entries 2 and 3, and a count of 1 gives 2. Counting runs from the oldest match unless newest
  // is set, and the reply is in ascending order either way.
  struct Case {
    const char* args;
    const char* seqs;  // the entries' seq values, in reply order
  } cases[] = {
      {"", "0,1,2,3"},
      {R"(,"count":1)", "0"},
      {R"(,"count":1,"newest":1)", "3"},
      {R"(,"count":2,"newest":1)", "2,3"},
      {R"(,"frame_lo":11,"frame_hi":12)", "1,2"},
      {R"(,"count":1,"frame_lo":12)", "2"},
      {R"(,"frame_lo":20)", ""},
  };
  for (const Case& c : cases) {
    std::string reply = dbg_test_run(std::string(R"({"id":1,"cmd":"dma_cdrom_history")") + c.args + "}");
    EXPECT_TRUE(has(reply, "{\"id\":1,\"ok\":true,\"total\":4,\"oldest\":0,\"entries\":[")) << reply;
    std::string seqs;
    for (const std::string& v : values_of(reply, "seq")) seqs += (seqs.empty() ? "" : ",") + v;
    EXPECT_EQ(seqs, c.seqs) << c.args;
  }
  std::string first = dbg_test_run(R"({"id":2,"cmd":"dma_cdrom_history","count":1})");
  // With no words moved, the final address equals the start address, and both word lists below are
  // empty.
  EXPECT_TRUE(has(first, "\"frame_start\":10,\"frame_end\":10,\"start_addr\":\"0x00004000\",\"final_addr\":"
                         "\"0x00004000\",\"requested_words\":16,\"moved_words\":0,"))
      << first;
  EXPECT_TRUE(has(first, "\"completed\":0,\"first_words\":[],\"last_words\":[]}],\"emitted\":1}")) << first;
  dma_cd_history_clear();
}

// The trace's frame bounds pick entries among the newest `count`; a ring that
// wrapped starts at its oldest retained entry.
TEST_F(DiagCommands, CdromTraceDumpKeepsTheNewestCountWithinTheFrameBounds) {
  const uint64_t saved_frame = host_frame_count;
  cdrom_trace_clear();
  // The trace has just been cleared, so seq numbers restart at 0 and equal i; entry 57, for
  // example, belongs to frame 15.
  for (uint32_t i = 0; i < 100; i++) {
    host_frame_count = 10 + i / 10;  // frames 10..19, ten entries each
    cdrom_trace_event('N', i, 0, 0);
  }
  // Here count picks the window first and the frame bounds filter inside it. The newest 10 entries
  // all lie in frame 19, so an upper bound of 18 leaves none. The newest 15 are 85 to 99, of which
  // 85 to 89 are in frame 18. A lower bound of -1 excludes nothing, and a count of 0 is raised to
  // 1.
  struct Case {
    const char* args;
    const char* seqs;  // first-last seq in reply order, "" for none
    int emitted;
  } cases[] = {
      {R"(,"count":10)", "90-99", 10},
      {R"(,"count":10,"frame_lo":19)", "90-99", 10},
      {R"(,"count":10,"frame_hi":18)", "", 0},
      {R"(,"count":100,"frame_lo":12,"frame_hi":13)", "20-39", 20},
      {R"(,"count":15,"frame_lo":18)", "85-99", 15},
      {R"(,"count":15,"frame_hi":18)", "85-89", 5},
      {R"(,"count":100,"frame_lo":-1,"frame_hi":10)", "0-9", 10},
      {R"(,"count":0)", "99-99", 1},
  };
  for (const Case& c : cases) {
    std::string reply = dbg_test_run(std::string(R"({"id":1,"cmd":"cdrom_trace_dump")") + c.args + "}");
    EXPECT_TRUE(has(reply, "{\"id\":1,\"ok\":true,\"total\":100,\"oldest\":0,\"entries\":[")) << reply;
    const std::vector<std::string> seqs = values_of(reply, "seq");
    EXPECT_EQ(first_last(seqs), c.seqs) << c.args;
    EXPECT_EQ((int)seqs.size(), c.emitted) << c.args;
    EXPECT_TRUE(has(reply, "\"emitted\":" + std::to_string(c.emitted) + "}")) << reply;
  }
  // Wrapped: the walk starts at the oldest retained entry (total - capacity);
  // the overwritten ones of the same frame are gone.
  for (uint32_t i = 100; i < CDROM_TRACE_ENTRIES + 150; i++) {
    // Frame 18 runs on through entry 152, the last two entries get frame 20, and those between get
    // frame 19. Writing 150 more than the capacity overwrites entries 0 to 149, so 150, 151 and
    // 152 are what remains of frame 18.
    host_frame_count = i < 153 ? 18 : i + 2 >= CDROM_TRACE_ENTRIES + 150 ? 20 : 19;
    cdrom_trace_event('N', i, 0, 0);
  }
  // The count equals the ring's capacity, so the window covers all retained entries and the frame
  // bound alone cuts the result to three.
  std::string wrapped = dbg_test_run(R"({"id":2,"cmd":"cdrom_trace_dump","count":65536,"frame_hi":18})");
  EXPECT_TRUE(has(wrapped, "\"total\":65686,\"oldest\":150,\"entries\":[{\"seq\":150,")) << wrapped.substr(0, 200);
  EXPECT_EQ(count_of(wrapped, "\"seq\":"), 3);
  // The total is 65536 + 150 = 65686, so the newest two entries are 65684 and 65685, the pair
  // stamped with frame 20.
  std::string newest = dbg_test_run(R"({"id":3,"cmd":"cdrom_trace_dump","count":2,"frame_lo":20})");
  EXPECT_TRUE(has(newest, "\"entries\":[{\"seq\":65684,")) << newest.substr(0, 200);
  EXPECT_TRUE(has(newest, "\"emitted\":2}"));
  host_frame_count = saved_frame;
  cdrom_trace_clear();
}

// The command history's frame bounds pick records among the newest `count`.
TEST_F(DiagCommands, CdromCommandHistoryKeepsTheNewestCountWithinTheFrameBounds) {
  const uint64_t saved_frame = host_frame_count;
  cdrom_command_history_clear();
  // The loop index doubles as the command byte, so a reply shows directly which records were
  // chosen: record 20 appears as 0x14.
  for (uint32_t i = 0; i < 30; i++) {
    host_frame_count = 5 + i / 10;  // frames 5..7, ten records each
    cdrom_command_history_add('E', (uint8_t)i, nullptr, 0);
  }
  // As in the trace dump, count comes before the bounds: the newest 15 records are 15 to 29, and
  // an upper bound of frame 6 keeps 15 to 19, shown as 0x0F to 0x13. Here count in the reply is
  // the number of records listed.
  struct Case {
    const char* args;
    const char* cmds;  // first-last command byte in reply order, "" for none
    int count;
  } cases[] = {
      {R"(,"count":10)", "0x14-0x1D", 10},
      {R"(,"count":30,"frame_lo":6,"frame_hi":6)", "0x0A-0x13", 10},
      {R"(,"count":15,"frame_hi":6)", "0x0F-0x13", 5},
      {R"(,"count":30,"frame_lo":8)", "", 0},
      {R"(,"count":30,"frame_lo":-1,"frame_hi":5)", "0x00-0x09", 10},
  };
  for (const Case& c : cases) {
    std::string reply = dbg_test_run(std::string(R"({"id":1,"cmd":"cdrom_command_history")") + c.args + "}");
    EXPECT_TRUE(has(reply, "{\"id\":1,\"ok\":true,\"total\":30,\"count\":" + std::to_string(c.count) + ",")) << reply;
    const std::vector<std::string> cmds = values_of(reply, "cmd");
    EXPECT_EQ(first_last(cmds), c.cmds) << c.args;
    EXPECT_EQ((int)cmds.size(), c.count) << c.args;
    // Records skipped ahead of the first match must not leave a separator behind, which would make
    // the list invalid JSON.
    EXPECT_FALSE(has(reply, "[,")) << reply;
  }
  host_frame_count = saved_frame;
  cdrom_command_history_clear();
}

TEST_F(DiagCommands, CdReadLogFiltersByLbaAndStopsAtMaxEntries) {
  // SetUp doesn't clear this log, so the total is checked relative to what was there before, and a
  // tail of 4 limits the requests to the reads made here.
  uint64_t base = dma_cd_read_log_count();
  const uint32_t words[4] = {1, 2, 3, 4};
  for (int32_t lba : {40, 100, 150, 50}) ASSERT_TRUE(dma_host_ram_write(0x1000, words, 16, lba));
  std::string head = "{\"id\":1,\"ok\":true,\"total\":" + std::to_string(base + 4) + ",\"count\":4,\"entries\":[";
  // Both bounds are inclusive, and matches keep the order of the reads, so 40 comes before 50
  // although two other reads lie between them. A max_entries of 0 means no entries and isn't
  // raised to 1. The count of 4 in the shared head is the tail looked at, not the number listed.
  struct Case {
    const char* args;
    const char* body;
  } cases[] = {
      {R"("lba_lo":100)", "{\"lba\":100,\"dest\":\"0x00001000\",\"size\":16},{\"lba\":150,\"dest\":\"0x00001000\",\"size\":16}"},
      {R"("lba_hi":50)", "{\"lba\":40,\"dest\":\"0x00001000\",\"size\":16},{\"lba\":50,\"dest\":\"0x00001000\",\"size\":16}"},
      {R"("max_entries":0)", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dbg_test_run(std::string(R"({"id":1,"cmd":"cd_read_log","tail":4,)") + c.args + "}"),
              head + c.body + "]}\n")
        << c.args;
}

TEST_F(DiagCommands, DiscSelectNeedsARosterAndZeroOnlyReports) {
  // Clears the global roster first, so the error doesn't depend on which tests ran earlier.
  cdrom_set_disc_roster(nullptr, 0, 0);
  EXPECT_EQ(dbg_test_run(R"({"id":1,"cmd":"disc_select"})"),
            "{\"id\":1,\"ok\":false,\"error\":\"no multi-disc roster registered\"}\n");
  const char* paths[] = {"/discs/one.cue", "/discs/t\"wo.cue"};
  cdrom_set_disc_roster(paths, 2, 1);
  // Zero asks for a report without a swap, so selected stays at the 1 registered above. The quote
  // in the second path must come out escaped.
  std::string r = dbg_test_run(R"({"id":2,"cmd":"disc_select","n":0})");
  EXPECT_TRUE(has(r, "{\"id\":2,\"ok\":true,\"count\":2,\"selected\":1,\"discs\":[\"/discs/one.cue\",\"/discs/t\\\"wo.cue\"],"))
      << r;
  // A disc that cannot be mounted: the swap's failure is the reply's ok.
  std::string bad = dbg_test_run(R"({"id":3,"cmd":"disc_select","n":2})");
  // Discs are numbered from 1, so 2 is the second path. The failed swap leaves no disc mounted,
  // yet the reply still carries the roster.
  EXPECT_TRUE(has(bad, "{\"id\":3,\"ok\":false,\"count\":2,")) << bad;
  EXPECT_TRUE(has(bad, "\"has_disc\":false,")) << bad;
  cdrom_set_disc_roster(nullptr, 0, 0);
}

TEST_F(DiagCommands, TurboSwitchesTakeOnlyZeroOrOne) {
  // The server reaches both switches through the pointers in source, so the commands change these
  // variables directly and the test can read them back. They stay registered until the null call
  // at the end.
  static int turbo = 1, sink = 0;
  static const DbgLoadSource source = {&turbo, &sink, nullptr, nullptr, nullptr};
  dbg_set_load_source(&source);
  // The cases build on each other and must run in this order. A value of 2 leaves turbo at 1, 0
  // clears it, and a missing n only reports. The sink likewise keeps its 1 when given -3.
  struct Case {
    const char* request;
    int turbo_after, sink_after;
  } cases[] = {
      {R"({"cmd":"turbo_loads","n":2})", 1, 0},   {R"({"cmd":"turbo_loads","n":0})", 0, 0},
      {R"({"cmd":"turbo_loads"})", 0, 0},          {R"({"cmd":"turbo_audio_sink","n":1})", 0, 1},
      {R"({"cmd":"turbo_audio_sink","n":-3})", 0, 1},
  };
  for (const Case& c : cases) {
    std::string r = dbg_test_run(c.request);
    // The request text decides which switch to expect: a command with "sink" in it reports the
    // sink's value, the others turbo's.
    EXPECT_TRUE(has(r, "\"enabled\":" + std::to_string(has(c.request, "sink") ? c.sink_after : c.turbo_after)))
        << c.request << r;
    EXPECT_EQ(turbo, c.turbo_after) << c.request;
    EXPECT_EQ(sink, c.sink_after) << c.request;
  }
  // Flipping the switches by command has added nothing to the list of load transitions.
  EXPECT_EQ(dbg_test_run(R"({"id":9,"cmd":"load_transitions"})"), "{\"id\":9,\"ok\":true,\"total\":0,\"edges\":[]}\n");
  dbg_set_load_source(nullptr);
}
