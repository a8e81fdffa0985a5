// xa_encode: raw 16-bit little-endian PCM files into an interleaved stream of
// XA-ADPCM sector bodies for the disc builder (mkdisc --xa NAME=FILE).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/xa_encode/xa_encode.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: xa_encode --output FILE --channel PCM,RATE,mono|stereo [--channel ...] [--file N]\n"
          "  PCM    raw 16-bit little-endian samples at RATE (37800 or 18900), interleaved when stereo\n"
          "  each --channel becomes the next channel number (0, 1, ...) of file N (default 1);\n"
          "  the output holds 2336-byte sector bodies, one channel's sector after another\n");
  return 2;
}

bool read_pcm(const std::string& path, std::vector<int16_t>& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  // Bytes are joined low first, so the result doesn't depend on the host's byte order: 0x00 0x80
  // becomes -32768. A lone final byte ends the loop and is dropped.
  uint8_t b[2];
  while (fread(b, 1, 2, f) == 2) out.push_back(static_cast<int16_t>(b[0] | b[1] << 8));
  // End of file and a read error both stop the loop; ferror tells them apart, and it has to run
  // before fclose.
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

}  // namespace

// Exits with 2 for a bad command line and 1 for a failed read, encode or write. The output is
// opened only after encoding has succeeded, so rejected input leaves an existing file alone.
int main(int argc, char** argv) {
  std::string output;
  std::vector<XaChannelInput> channels;
  int file_number = 1;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool has_value = i + 1 < argc;
    if (!strcmp(a, "--output") && has_value) {
      output = argv[++i];
    } else if (!strcmp(a, "--file") && has_value) {
      file_number = atoi(argv[++i]);
      if (file_number < 0 || file_number > 255) return usage();
    } else if (!strcmp(a, "--channel") && has_value) {
      const std::string spec = argv[++i];
      // Splitting from the right lets the path hold commas: a,b.pcm,37800,mono gives path a,b.pcm,
      // rate 37800 and layout mono.
      const size_t c1 = spec.rfind(','), c0 = c1 == std::string::npos ? c1 : spec.rfind(',', c1 - 1);
      if (c0 == std::string::npos) return usage();
      const std::string layout = spec.substr(c1 + 1);
      if (layout != "mono" && layout != "stereo") return usage();
      XaChannelInput ch;
      // Text that doesn't start with a number becomes 0 here, which xa_encode_interleaved rejects
      // as a rate.
      ch.rate = atoi(spec.substr(c0 + 1, c1 - c0 - 1).c_str());
      ch.stereo = layout == "stereo";
      ch.channel = static_cast<uint8_t>(channels.size());
      if (!read_pcm(spec.substr(0, c0), ch.samples)) {
        fprintf(stderr, "xa_encode: cannot read %s\n", spec.substr(0, c0).c_str());
        return 1;
      }
      channels.push_back(std::move(ch));
    } else {
      fprintf(stderr, "xa_encode: unknown or incomplete argument: %s\n", a);
      return usage();
    }
  }
  if (output.empty() || channels.empty()) return usage();
  // Set after the loop so that --file covers every channel wherever it stands on the command line.
  for (XaChannelInput& ch : channels) ch.file = static_cast<uint8_t>(file_number);
  std::vector<uint8_t> bodies;
  char reason[256] = "";
  const int sectors = xa_encode_interleaved(channels, bodies, reason, sizeof reason);
  if (sectors < 0) {
    fprintf(stderr, "xa_encode: %s\n", reason);
    return 1;
  }
  FILE* f = fopen(output.c_str(), "wb");
  const bool ok = f && fwrite(bodies.data(), 1, bodies.size(), f) == bodies.size();
  // Buffered bytes may fail only at the flush in fclose, so its result counts too.
  if (!f || fclose(f) != 0 || !ok) {
    fprintf(stderr, "xa_encode: cannot write %s\n", output.c_str());
    remove(output.c_str());
    return 1;
  }
  printf("xa_encode: %s: %d sectors\n", output.c_str(), sectors);
  return 0;
}
