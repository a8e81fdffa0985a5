/*
 * Computes on the host the words the guest GTE program should leave, and compares a run with them.
 * build() walks the same shared tables as the guest: one Host loads each register file, runs the
 * commands and appends a dump after each, then performs the single transfers. Words are matched
 * purely by position, so the order of phases, files and commands must stay that of the guest. The
 * finished Replay is cached by replay() and shared by the three public functions, while its
 * origins turn a word index back into a readable place.
 */
#include "tests/gte/gte_guest_replay.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "gte/gte.h"

namespace {
#include "guest/tests/gte/gte_program.h"

const char* const kDataNames[32] = {
    "VXY0", "VZ0",  "VXY1", "VZ1",  "VXY2", "VZ2",  "RGBC", "OTZ",  "IR0",  "IR1",  "IR2",
    "IR3",  "SXY0", "SXY1", "SXY2", "SXYP", "SZ0",  "SZ1",  "SZ2",  "SZ3",  "RGB0", "RGB1",
    "RGB2", "RES1", "MAC0", "MAC1", "MAC2", "MAC3", "IRGB", "ORGB", "LZCS", "LZCR"};
const char* const kCtrlNames[32] = {
    "RT11/12", "RT13/21", "RT22/23", "RT31/32", "RT33", "TRX",  "TRY",  "TRZ",
    "L11/12",  "L13/21",  "L22/23",  "L31/32",  "L33",  "RBK",  "GBK",  "BBK",
    "LR1/2",   "LR3/G1",  "LG2/3",   "LB1/2",   "LB3",  "RFC",  "GFC",  "BFC",
    "OFX",     "OFY",     "H",       "DQA",     "DQB",  "ZSF3", "ZSF4", "FLAG"};

// Where a stretch of result words came from.
struct Origin {
  uint32_t first;    // index of its first word
  bool dump;         // a 64-word register dump (else one transfer read)
  std::string what;
};

struct Replay {
  std::vector<uint32_t> words;
  std::vector<Origin> origins;
  // Gathered from the dumps only; a FLAG fetched by a single transfer read does not count.
  uint32_t flags = 0;
};

// The program's own steps, on the executor: CTC2 and LWC2 are the control and
// data writes, the commands run directly, SWC2 and CFC2 are the reads.
struct Host {
  // One context lives through the whole replay, so whatever a load leaves alone carries over, and
  // the transfers start from the state after the last pipeline.
  CpuContext cpu{};
  Replay r;

  void load(const GtepFile& f) {
    for (uint32_t n = 0; n < 32; ++n) gte_write_control(&cpu, n, f.ctrl[n]);
#define HOST_LOAD(n) gte_write_data(&cpu, n, f.data[n]);
    GTEP_LOADED_DATA(HOST_LOAD)
#undef HOST_LOAD
  }
  void dump(const std::string& what) {
    r.origins.push_back({(uint32_t)r.words.size(), true, what});
    for (uint32_t n = 0; n < 32; ++n) r.words.push_back(gte_read_data(&cpu, n));
    for (uint32_t n = 0; n < 32; ++n) r.words.push_back(gte_read_control(&cpu, n));
    // FLAG is control register 31, hence the last word pushed; reordering the two loops would
    // break this.
    r.flags |= r.words.back();
  }
  void command(uint32_t file, const char* section, uint32_t w) {
    gte_execute(&cpu, w);
    char what[96];
    snprintf(what, sizeof what, "%s, file %u, command 0x%07X", section, file, w);
    dump(what);
  }
};

Replay build() {
  Host h;
  GtepFile file;
  for (uint32_t i = 0; i < GTEP_FILES; ++i) {
    gtep_file(i, &file);
// Reloading before each command keeps its result independent of the one before; the pipeline below
// loads once per file so that errors can propagate.
#define HOST_FRESH(w) h.load(file); h.command(i, "fresh", w);
    GTEP_COMMANDS(HOST_FRESH)
#undef HOST_FRESH
  }
  for (uint32_t i = 0; i < GTEP_FILES; ++i) {
    gtep_file(i, &file);
    h.load(file);
#define HOST_CHAINED(w) h.command(i, "pipeline", w);
    GTEP_PIPELINE(HOST_CHAINED)
#undef HOST_CHAINED
  }
  static const char* const kOps[] = {"MTC2", "CTC2", "MFC2", "CFC2"};
  for (uint32_t i = 0; i < GTEP_TRANSFER_COUNT; ++i) {
    const GtepTransfer& t = gtep_transfers[i];
    switch (t.op) {
      // Writes leave no result word, so continue also skips the origin; only the reads break out
      // to it.
      case GTEP_MTC2: gte_write_data(&h.cpu, t.reg, t.value); continue;
      case GTEP_CTC2: gte_write_control(&h.cpu, t.reg, t.value); continue;
      case GTEP_MFC2: h.r.words.push_back(gte_read_data(&h.cpu, t.reg)); break;
      default: h.r.words.push_back(gte_read_control(&h.cpu, t.reg)); break;
    }
    char what[64];
    snprintf(what, sizeof what, "transfer %u: %s of %s", i, kOps[t.op],
             t.op == GTEP_MFC2 ? kDataNames[t.reg] : kCtrlNames[t.reg]);
    h.r.origins.push_back({(uint32_t)h.r.words.size() - 1, false, what});
  }
  return h.r;
}

const Replay& replay() {
  static const Replay r = build();
  return r;
}

// Origins ascend by first word, so the last one not beyond the index owns it. With dumps at 0 and
// 64, index 100 is register 36 of the second dump, which is control register 4, RT33.
std::string describe(uint32_t index) {
  const Replay& r = replay();
  const Origin* o = &r.origins[0];
  for (const Origin& c : r.origins) {
    if (c.first > index) break;
    o = &c;
  }
  if (!o->dump) return o->what;
  const uint32_t reg = index - o->first;
  return o->what + ": " + (reg < 32 ? kDataNames[reg] : kCtrlNames[reg - 32]);
}

}  // namespace

uint32_t gte_program_expected_words() { return (uint32_t)replay().words.size(); }

uint32_t gte_program_flags_seen() { return replay().flags; }

std::string gte_program_compare(const uint32_t* area) {
  const Replay& r = replay();
  std::string report;
  char line[256];
  if (area[0] != GTEP_DONE) {
    snprintf(line, sizeof line, "end marker 0x%08X: the program did not finish\n", area[0]);
    report += line;
  }
  if (area[1] != r.words.size()) {
    snprintf(line, sizeof line, "%u result words, the replay has %zu\n", area[1], r.words.size());
    report += line;
  }
  int shown = 0, differing = 0;
  // Runs to the replay's length even if the header disagrees, so the area must have that many
  // readable words after its two header words.
  for (uint32_t i = 0; i < r.words.size(); ++i) {
    if (area[2 + i] == r.words[i]) continue;
    ++differing;
    // With 25 differences, 20 are listed and the closing line gives 25.
    if (shown++ >= 20) continue;
    snprintf(line, sizeof line, "word %u (%s): guest 0x%08X, executor 0x%08X\n", i,
             describe(i).c_str(), area[2 + i], r.words[i]);
    report += line;
  }
  if (differing > 20) report += std::to_string(differing) + " words differ in all\n";
  return report;
}
