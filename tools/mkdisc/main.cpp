// mkdisc: builds test disc images. See tools/mkdisc/mkdisc.h.
#include "tools/mkdisc/mkdisc.h"

#include <cstdio>
#include <cstring>

namespace {

// Returns 2, the exit status for a bad command line; a failed build exits with 1.
int usage() {
  fprintf(stderr,
          "usage: mkdisc --input DIR --output BASE [--boot NAME.EXE] [--volume NAME] [--audio PCM] [--xa NAME=FILE]... [--chd]\n"
          "  writes BASE.iso, BASE.bin and BASE.cue (and BASE.chd with --chd)\n"
          "  --boot   the file of DIR to boot; a SYSTEM.CNF naming it is added\n"
          "           (without it, DIR must hold its own SYSTEM.CNF)\n"
          "  --audio  raw 16-bit little-endian stereo 44.1 kHz PCM for an audio track 2\n"
          "  --xa     an interleaved XA file NAME in the root, its Form 2 sectors from\n"
          "           FILE's 2336-byte sector bodies (as xa_encode writes them)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  MkdiscOptions o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // An option that lacks its value matches no branch below and ends in the error branch, so argv
    // is not read past its end.
    const bool has_value = i + 1 < argc;
    if (!strcmp(a, "--chd")) {
      o.make_chd = true;
    } else if (!strcmp(a, "--input") && has_value) {
      // Repeating a single-value option replaces the earlier value, while each --xa adds another
      // entry.
      o.input_dir = argv[++i];
    } else if (!strcmp(a, "--output") && has_value) {
      o.output_base = argv[++i];
    } else if (!strcmp(a, "--boot") && has_value) {
      o.boot_name = argv[++i];
    } else if (!strcmp(a, "--volume") && has_value) {
      o.volume_id = argv[++i];
    } else if (!strcmp(a, "--audio") && has_value) {
      o.audio_pcm = argv[++i];
    } else if (!strcmp(a, "--xa") && has_value) {
      const std::string v = argv[++i];
      // Splits at the first '=', so "A.XA=x=y.bin" means disc name A.XA and source file x=y.bin.
      // An empty name or file is refused.
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) return usage();
      o.xa_files.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      fprintf(stderr, "mkdisc: unknown or incomplete argument: %s\n", a);
      return usage();
    }
  }
  // Only the two required paths are checked here; mkdisc_build checks the rest and explains a
  // failure through reason.
  if (o.input_dir.empty() || o.output_base.empty()) return usage();

  MkdiscResult result;
  char reason[1024] = "";
  if (!mkdisc_build(o, result, reason, sizeof reason)) {
    fprintf(stderr, "mkdisc: %s\n", reason);
    return 1;
  }
  printf("mkdisc: %s.bin: %u data sectors, %u audio sectors\n", o.output_base.c_str(), result.data_sectors,
         result.audio_sectors);
  return 0;
}
