/*
 * Turns a folder into an ISO image, a raw-sector bin file, a cue sheet and, on request, a CHD.
 * mkdisc_build drives the work: it checks the options, stages generated files in a temporary
 * folder and has genisoimage write the ISO. The ISO is then read back, the XA files are located in
 * it, and mkdisc_write_bin wraps its sectors, taking submode bytes from mkdisc_iso_submodes. The
 * order is fixed, because the cue needs the sector counts set by the bin writer and chdman reads
 * the cue. Functions return 1 for success and 0 for failure, with a message where they take a
 * reason buffer.
 */
#include "tools/mkdisc/mkdisc.h"

#include "cdrom/cd_edc_ecc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that tools inherit
// this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Bytes of user data per ISO sector; byte offsets into the image are sector numbers times this.
constexpr size_t kIsoSector = 2048;
constexpr uint8_t kSubmodeData = kCdSubmodeData;
// The final sector of an extent keeps the data bit and adds the end-of-record and end-of-file
// bits.
constexpr uint8_t kSubmodeLast = kCdSubmodeData | kCdSubmodeEor | kCdSubmodeEof;

// Returns 0 in every case, so callers can write "return fail(...)". A null or zero-sized reason
// buffer just drops the message.
int fail(char* reason, size_t reason_size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (reason && reason_size) vsnprintf(reason, reason_size, fmt, ap);
  va_end(ap);
  return 0;
}

// The top byte is widened before the shift, because a value of 0x80 or more would otherwise reach
// the sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// 1 to 8 name characters, optionally '.' and up to 3 extension characters.
bool is_plain_83_name(const std::string& name) {
  // Splits at the first dot, so a second dot lands in the extension and is refused as a character.
  // Without a dot the whole name is the stem.
  const size_t dot = name.find('.');
  const std::string stem = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (stem.empty() || stem.size() > 8 || ext.size() > 3) return false;
  for (char c : stem)
    if (!is_name_char(c)) return false;
  for (char c : ext)
    if (!is_name_char(c)) return false;
  return true;
}

// Converts ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

int read_whole(const std::string& path, std::vector<uint8_t>& out, char* reason, size_t reason_size) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return fail(reason, reason_size, "cannot open %s: %s", path.c_str(), strerror(errno));
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before the file is closed.
  const bool bad = ferror(f);
  fclose(f);
  if (bad) return fail(reason, reason_size, "cannot read %s", path.c_str());
  return 1;
}

int write_whole(const std::string& path, const void* data, size_t size, char* reason, size_t reason_size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return fail(reason, reason_size, "cannot create %s: %s", path.c_str(), strerror(errno));
  const bool ok = fwrite(data, 1, size, f) == size;
  // Buffered data may fail to reach the disk only at fclose, so its result counts as well. It is
  // called first in the condition so the file is closed in either case, and a partial file is
  // removed.
  if (fclose(f) != 0 || !ok) {
    unlink(path.c_str());
    return fail(reason, reason_size, "cannot write %s", path.c_str());
  }
  return 1;
}

// Marks the last sector of an extent of `size` bytes at `lba`.
int mark_extent_end(std::vector<uint8_t>& submodes, uint32_t lba, uint32_t size, const char* what, char* reason,
                    size_t reason_size) {
  // An empty extent has no last sector; the formula below would mark the sector before it.
  if (size == 0) return 1;
  // Rounds the size up to sectors: 5000 bytes at sector 30 take 3 sectors, so 32 is marked. The
  // 64-bit sum cannot wrap for any values read from the image.
  const uint64_t last = uint64_t(lba) + (uint64_t(size) + kIsoSector - 1) / kIsoSector - 1;
  if (last >= submodes.size())
    return fail(reason, reason_size, "ISO image: %s at sector %u (%u bytes) runs past the image end", what, lba, size);
  submodes[last] = kSubmodeLast;
  return 1;
}

// There are 75 sectors to a second and 4500 to a minute, so 10000 sectors read 02:13:25.
std::string msf_text(uint32_t sectors) {
  char buf[16];
  snprintf(buf, sizeof buf, "%02u:%02u:%02u", sectors / 4500, (sectors / 75) % 60, sectors % 75);
  return buf;
}

// Owns a temporary folder and deletes it with its contents when the scope ends. An empty path
// means none was made, and the error_code form keeps the destructor from throwing on a failed
// removal.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

// Unlinks all four names whether or not this run wrote them, ignoring those that do not exist.
void remove_outputs(const MkdiscOptions& o) {
  for (const char* ext : {".iso", ".bin", ".cue", ".chd"}) unlink((o.output_base + ext).c_str());
}

}  // namespace

int mkdisc_system_cnf_text(const std::string& boot_name, std::string& out, char* reason, size_t reason_size) {
  if (!is_plain_83_name(boot_name))
    return fail(reason, reason_size,
                "boot file name \"%s\" is not a plain 8.3 name (letters, digits, '_', one '.')",
                boot_name.c_str());
  // The name is written in upper case with the ISO 9660 version suffix: "game.exe" becomes
  // cdrom:\GAME.EXE;1.
  out = "BOOT = cdrom:\\" + upper(boot_name) + ";1\r\n" + "TCB = 4\r\n" + "EVENT = 10\r\n" + "STACK = 801FFF00\r\n";
  return 1;
}

// Produces one submode byte per ISO sector. Every sector starts as plain data, then the last one
// of the descriptor set and of each path table, directory and file is overwritten.
int mkdisc_iso_submodes(const std::vector<uint8_t>& iso, std::vector<uint8_t>& submodes, char* reason,
                        size_t reason_size) {
  const size_t sectors = iso.size() / kIsoSector;
  // The smallest volume has 16 system sectors, a primary descriptor and a terminator, which makes
  // 18.
  if (iso.size() % kIsoSector != 0 || sectors < 18)
    return fail(reason, reason_size, "ISO image of %zu bytes is not a whole number of sectors of a volume",
                iso.size());
  submodes.assign(sectors, kSubmodeData);
  auto sector = [&](size_t lba) { return iso.data() + lba * kIsoSector; };

  // Volume descriptors from sector 16 up to the set terminator.
  const uint8_t* pvd = nullptr;
  size_t lba = 16;
  for (; lba < sectors; ++lba) {
    const uint8_t* vd = sector(lba);
    if (std::memcmp(vd + 1, "CD001", 5) != 0)
      return fail(reason, reason_size, "ISO image: sector %zu is not a volume descriptor", lba);
    // Type 1 is the primary descriptor, of which the first is kept, and type 255 ends the set. The
    // loop stops with lba on that terminator, which is marked further down.
    if (vd[0] == 1 && !pvd) pvd = vd;
    if (vd[0] == 255) break;
  }
  if (lba >= sectors) return fail(reason, reason_size, "ISO image: no volume descriptor set terminator");
  if (!pvd) return fail(reason, reason_size, "ISO image: no primary volume descriptor");
  submodes[lba] = kSubmodeLast;

  // Path tables: little-endian ones (type L), then big-endian ones (type M).
  const uint32_t path_table_size = le32(pvd + 132);
  // The descriptor holds two little-endian table locations at 140 and 144 and two big-endian ones
  // at 148 and 152. An optional copy that is absent has location 0 and is skipped.
  const uint32_t tables[4] = {le32(pvd + 140), le32(pvd + 144),
                              uint32_t(pvd[148] << 24 | pvd[149] << 16 | pvd[150] << 8 | pvd[151]),
                              uint32_t(pvd[152] << 24 | pvd[153] << 16 | pvd[154] << 8 | pvd[155])};
  for (uint32_t t : tables)
    if (t && !mark_extent_end(submodes, t, path_table_size, "path table", reason, reason_size)) return 0;

  // Directories, breadth first from the root record in the primary descriptor.
  std::vector<std::pair<uint32_t, uint32_t>> pending = {{le32(pvd + 156 + 2), le32(pvd + 156 + 10)}};
  std::set<uint32_t> seen;
  while (!pending.empty()) {
    // Takes the entry added last. The visiting order does not affect the result, since every mark
    // writes the same value. The pair is copied, so it outlives pop_back.
    const auto [dir_lba, dir_size] = pending.back();
    pending.pop_back();
    // A directory reached a second time is skipped, so records that point back at an earlier
    // directory cannot keep the loop going.
    if (!seen.insert(dir_lba).second) continue;
    // Must come before the records are read: its range check is what keeps iso[pos] inside the
    // image below.
    if (!mark_extent_end(submodes, dir_lba, dir_size, "directory", reason, reason_size)) return 0;
    const size_t begin = size_t(dir_lba) * kIsoSector, end = begin + dir_size;
    size_t pos = begin;
    while (pos < end) {
      const uint8_t len = iso[pos];
      if (len == 0) {  // records do not cross sectors: go to the next one
        // From offset 5000, for example, this moves to 6144, the start of the next sector.
        pos = (pos / kIsoSector + 1) * kIsoSector;
        continue;
      }
      // A record has 33 fixed bytes and at least one identifier byte, so anything shorter than 34
      // is malformed.
      if (len < 34 || pos + len > end)
        return fail(reason, reason_size, "ISO image: bad directory record in sector %zu", pos / kIsoSector);
      const uint8_t* rec = iso.data() + pos;
      const uint32_t extent = le32(rec + 2), size = le32(rec + 10);
      const bool is_dir = (rec[25] & 0x02) != 0;
      // A one-byte identifier of 0 or 1 names the directory itself or its parent, which are marked
      // through their own entries.
      const bool self_or_parent = rec[32] == 1 && (rec[33] == 0 || rec[33] == 1);
      if (!self_or_parent) {
        // A subdirectory is only queued here and gets its mark when it is taken off the list; a
        // file is marked at once.
        if (is_dir)
          pending.emplace_back(extent, size);
        else if (!mark_extent_end(submodes, extent, size, "file", reason, reason_size))
          return 0;
      }
      pos += len;
    }
  }
  return 1;
}

// Looks through the root directory only and skips subdirectories. On a 0 return lba and size are
// left as they were.
int mkdisc_root_file_extent(const std::vector<uint8_t>& iso, const std::string& name, uint32_t& lba,
                            uint32_t& size) {
  if (iso.size() < 17 * kIsoSector) return 0;
  const uint8_t* pvd = iso.data() + 16 * kIsoSector;
  // Computed in 64 bits so that a large sector number cannot wrap and slip under the size check.
  const uint64_t begin = uint64_t(le32(pvd + 156 + 2)) * kIsoSector, end = begin + le32(pvd + 156 + 10);
  if (end > iso.size()) return 0;
  const std::string wanted = upper(name);
  for (uint64_t pos = begin; pos < end;) {
    const uint8_t len = iso[pos];
    if (len == 0) {
      pos = (pos / kIsoSector + 1) * kIsoSector;
      continue;
    }
    if (len < 34 || pos + len > end) return 0;
    const uint8_t* rec = iso.data() + pos;
    // The identifier length is capped to what the record can hold. The version is then cut off, so
    // "MOVIE.XA;1" compares as "MOVIE.XA" and "README.;1" as "README".
    std::string id(reinterpret_cast<const char*>(rec + 33), std::min<size_t>(rec[32], len - 33));
    const size_t semi = id.find(';');
    if (semi != std::string::npos) id.resize(semi);
    if (!id.empty() && id.back() == '.') id.pop_back();  // a name without extension
    if ((rec[25] & 0x02) == 0 && id == wanted) {
      lba = le32(rec + 2);
      size = le32(rec + 10);
      return 1;
    }
    pos += len;
  }
  return 0;
}

// Writes the data sectors, then the PCM audio directly behind them. The ISO is checked first,
// since the sector count comes from its submode list.
int mkdisc_write_bin(const std::vector<uint8_t>& iso, const std::vector<uint8_t>& pcm, const std::string& bin_path,
                     MkdiscResult& result, char* reason, size_t reason_size, const std::vector<MkdiscXaExtent>& xa) {
  std::vector<uint8_t> submodes;
  if (!mkdisc_iso_submodes(iso, submodes, reason, reason_size)) return 0;
  const uint32_t data_sectors = static_cast<uint32_t>(submodes.size());
  // Which body, if any, each sector is written from.
  std::vector<const uint8_t*> body_of(data_sectors, nullptr);
  for (const MkdiscXaExtent& e : xa) {
    const size_t count = e.bodies.size() / kMkdiscXaBodySize;
    if (e.bodies.size() % kMkdiscXaBodySize || uint64_t(e.lba) + count > data_sectors)
      return fail(reason, reason_size, "XA extent at sector %u does not fit the image", e.lba);
    // These pointers refer into the caller's body buffers, which must stay unchanged until the
    // data sectors are written.
    for (size_t k = 0; k < count; ++k) body_of[e.lba + k] = e.bodies.data() + k * kMkdiscXaBodySize;
  }
  // Counts a partly filled last sector as a whole one.
  const uint64_t audio_sectors64 = (uint64_t(pcm.size()) + kCdRawSectorSize - 1) / kCdRawSectorSize;
  // Sector addresses are written as BCD minutes:seconds:frames up to 99:59:74.
  if (data_sectors + 150 + audio_sectors64 + (audio_sectors64 ? 150 : 0) > 100u * 60 * 75)
    return fail(reason, reason_size, "disc of %u data and %llu audio sectors is longer than 99:59:74", data_sectors,
                static_cast<unsigned long long>(audio_sectors64));
  // The length limit above has already bounded the count, so the narrowing loses nothing.
  const uint32_t audio_sectors = static_cast<uint32_t>(audio_sectors64);

  FILE* f = fopen(bin_path.c_str(), "wb");
  if (!f) return fail(reason, reason_size, "cannot create %s: %s", bin_path.c_str(), strerror(errno));
  bool ok = true;
  uint8_t raw[kCdRawSectorSize];
  for (uint32_t lba = 0; lba < data_sectors && ok; ++lba) {
    if (body_of[lba]) {
      // A stored body begins with its own 8-byte subheader and the payload follows. The ISO's
      // placeholder content for this sector is not used.
      cd_sector_build_mode2_form2(raw, lba, body_of[lba], body_of[lba] + 8);
    } else {
      // File number, channel, submode and coding information; only the submode varies between
      // these sectors.
      const uint8_t subheader[4] = {0, 0, submodes[lba], 0};
      cd_sector_build_mode2_form1(raw, lba, subheader, iso.data() + size_t(lba) * kIsoSector);
    }
    ok = fwrite(raw, 1, sizeof raw, f) == sizeof raw;
  }
  if (ok && !pcm.empty()) {
    ok = fwrite(pcm.data(), 1, pcm.size(), f) == pcm.size();
    // Fills the last audio sector with zeros, which are silence in PCM. For 5000 bytes that is 3
    // sectors and 2056 bytes of padding, always less than one sector, so the cleared raw buffer is
    // long enough.
    const size_t pad = size_t(audio_sectors) * kCdRawSectorSize - pcm.size();
    std::memset(raw, 0, sizeof raw);
    if (ok && pad) ok = fwrite(raw, 1, pad, f) == pad;
  }
  if (fclose(f) != 0 || !ok) {
    unlink(bin_path.c_str());
    return fail(reason, reason_size, "cannot write %s", bin_path.c_str());
  }
  // Set only after the file is closed successfully; mkdisc_cue_text reads these counts.
  result.data_sectors = data_sectors;
  result.audio_sectors = audio_sectors;
  return 1;
}

std::string mkdisc_cue_text(const std::string& bin_name, const MkdiscResult& result) {
  std::string cue = "FILE \"" + bin_name + "\" BINARY\n";
  cue += "  TRACK 01 MODE2/2352\n";
  cue += "    INDEX 01 00:00:00\n";
  if (result.audio_sectors) {
    // The two-second pause before the audio track is not stored in the file.
    cue += "  TRACK 02 AUDIO\n";
    cue += "    PREGAP 00:02:00\n";
    // Index times are positions in the bin file. The pause is not stored there, so audio starts
    // right after the last data sector.
    cue += "    INDEX 01 " + msf_text(result.data_sectors) + "\n";
  }
  return cue;
}

// Runs a program found through PATH and collects its standard output and error together. Only exit
// status 0 counts as success.
int mkdisc_run_tool(const std::vector<std::string>& argv, std::string& output, char* reason, size_t reason_size) {
  output.clear();
  if (argv.empty()) return fail(reason, reason_size, "no program to run");
  std::vector<char*> args;
  // The list borrows the strings of argv, which must outlive the spawn call, and has to end with a
  // null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return fail(reason, reason_size, "pipe: %s", strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With standard input at /dev/null, a tool that tries to ask a question reads end of file
  // instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the read loop would never see end of file.
  close(fds[1]);
  // posix_spawnp returns the error number itself, so rc rather than errno is turned into text.
  if (rc != 0) {
    close(fds[0]);
    return fail(reason, reason_size, "cannot start %s: %s", argv[0].c_str(), strerror(rc));
  }
  char buf[4096];
  // Reads to the end before waiting for the child. Waiting first could hang both processes once
  // the tool had filled the pipe. An interrupted read is simply repeated.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(reason, reason_size, "waiting for %s: %s", argv[0].c_str(), strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 1;
  // The tail of what the tool said is usually the reason.
  std::string tail = output.size() > 400 ? output.substr(output.size() - 400) : output;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  if (WIFEXITED(status))
    return fail(reason, reason_size, "%s exited with status %d: %s", argv[0].c_str(), WEXITSTATUS(status),
                tail.c_str());
  return fail(reason, reason_size, "%s was stopped by signal %d", argv[0].c_str(),
              WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int mkdisc_build(const MkdiscOptions& o, MkdiscResult& result, char* reason, size_t reason_size) {
  // Clears what an earlier build left, because xa_lbas is appended to further down.
  result = MkdiscResult{};
  std::error_code ec;
  if (o.output_base.empty()) return fail(reason, reason_size, "no output name given");
  if (!fs::is_directory(o.input_dir, ec))
    return fail(reason, reason_size, "input folder %s does not exist", o.input_dir.c_str());
  if (o.volume_id.empty() || o.volume_id.size() > 32)
    return fail(reason, reason_size, "volume name must have 1 to 32 characters");
  for (char c : o.volume_id)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return fail(reason, reason_size, "volume name \"%s\" may hold only A-Z, 0-9 and '_'", o.volume_id.c_str());
  const std::string bin_name = fs::path(o.output_base + ".bin").filename().string();
  // The name goes between double quotes on one line of the cue sheet, so a quote or line break
  // would end it early.
  for (char c : bin_name)
    if (c == '"' || c == '\n' || c == '\r')
      return fail(reason, reason_size, "output name cannot be written in a cue sheet");

  // Absolute paths, so no argument handed to genisoimage can read as an option.
  const std::string input_dir = fs::absolute(o.input_dir, ec).string();
  const bool has_cnf = fs::exists(fs::path(input_dir) / "SYSTEM.CNF", ec);
  // Lives until the function returns, so the staged files exist while genisoimage runs and are
  // deleted on every way out.
  TempDir staging;
  if (!o.boot_name.empty()) {
    std::string cnf;
    if (!mkdisc_system_cnf_text(o.boot_name, cnf, reason, reason_size)) return 0;
    if (!fs::is_regular_file(fs::path(input_dir) / o.boot_name, ec))
      return fail(reason, reason_size, "boot file %s is not in %s", o.boot_name.c_str(), input_dir.c_str());
    // The generated SYSTEM.CNF would compete with the folder's own for the same name in the disc
    // root.
    if (has_cnf)
      return fail(reason, reason_size, "%s already has a SYSTEM.CNF: leave out the boot file name to use it",
                  input_dir.c_str());
    std::string templ = (fs::temp_directory_path(ec) / "mkdisc.XXXXXX").string();
    // mkdtemp replaces the X characters in place. The path is handed to staging only after
    // success, so cleanup never touches a folder that was not created.
    if (!mkdtemp(templ.data())) return fail(reason, reason_size, "cannot make a temporary folder: %s", strerror(errno));
    staging.path = templ;
    if (!write_whole(staging.path + "/SYSTEM.CNF", cnf.data(), cnf.size(), reason, reason_size)) return 0;
  } else if (!has_cnf) {
    return fail(reason, reason_size, "%s has no SYSTEM.CNF and no boot file was named", input_dir.c_str());
  }

  // XA files: a placeholder of 2048 bytes per sector reserves each one's
  // extent in the ISO; the bin writer then fills those sectors as form 2.
  std::vector<MkdiscXaExtent> xa(o.xa_files.size());
  for (size_t i = 0; i < o.xa_files.size(); ++i) {
    const std::string& name = o.xa_files[i].first;
    if (!is_plain_83_name(name))
      return fail(reason, reason_size, "XA file name \"%s\" is not a plain 8.3 name", name.c_str());
    // A generated SYSTEM.CNF lies in the staging folder, not in the input folder, so its name
    // needs a test of its own.
    if (fs::exists(fs::path(input_dir) / name, ec) || upper(name) == "SYSTEM.CNF")
      return fail(reason, reason_size, "XA file name %s is already taken", name.c_str());
    // Names are staged in upper case, so "a.xa" and "A.XA" would write the same file.
    for (size_t k = 0; k < i; ++k)
      if (upper(o.xa_files[k].first) == upper(name))
        return fail(reason, reason_size, "XA file name %s is given twice", name.c_str());
    if (!read_whole(o.xa_files[i].second, xa[i].bodies, reason, reason_size)) return 0;
    if (xa[i].bodies.empty() || xa[i].bodies.size() % kMkdiscXaBodySize)
      return fail(reason, reason_size, "XA file %s is not a whole number of %zu-byte sector bodies",
                  o.xa_files[i].second.c_str(), kMkdiscXaBodySize);
    // The boot file step may already have made the folder, and later XA files share it.
    if (staging.path.empty()) {
      std::string templ = (fs::temp_directory_path(ec) / "mkdisc.XXXXXX").string();
      if (!mkdtemp(templ.data())) return fail(reason, reason_size, "cannot make a temporary folder: %s", strerror(errno));
      staging.path = templ;
    }
    // Ten bodies reserve ten ISO sectors, 20480 bytes, so the extent has one sector for each body.
    const std::vector<uint8_t> placeholder(xa[i].bodies.size() / kMkdiscXaBodySize * kIsoSector, 0);
    if (!write_whole(staging.path + "/" + upper(name), placeholder.data(), placeholder.size(), reason, reason_size))
      return 0;
  }

  std::vector<uint8_t> pcm;
  if (!o.audio_pcm.empty()) {
    if (!read_whole(o.audio_pcm, pcm, reason, reason_size)) return 0;
    if (pcm.empty()) return fail(reason, reason_size, "audio file %s is empty", o.audio_pcm.c_str());
  }

  const std::string iso_path = fs::absolute(o.output_base + ".iso", ec).string();
  // ISO level 1 keeps names in 8.3 form, matching the names checked above and searched for later.
  std::vector<std::string> argv = {"genisoimage", "-quiet", "-input-charset", "iso8859-1", "-sysid", "PLAYSTATION",
                                   "-V", o.volume_id, "-iso-level", "1", "-o", iso_path};
  // genisoimage merges the contents of both folders into the disc root.
  if (!staging.path.empty()) argv.push_back(staging.path);
  argv.push_back(input_dir);
  std::string output;
  std::vector<uint8_t> iso;
  if (!mkdisc_run_tool(argv, output, reason, reason_size) || !read_whole(iso_path, iso, reason, reason_size)) {
    remove_outputs(o);
    return 0;
  }
  // The sector numbers are known only now that genisoimage has laid out the image. They are stored
  // in the order of xa_files.
  for (size_t i = 0; i < xa.size(); ++i) {
    uint32_t size = 0;
    if (!mkdisc_root_file_extent(iso, o.xa_files[i].first, xa[i].lba, size)) {
      remove_outputs(o);
      return fail(reason, reason_size, "XA file %s is missing from the ISO image", o.xa_files[i].first.c_str());
    }
    result.xa_lbas.push_back(xa[i].lba);
  }
  if (!mkdisc_write_bin(iso, pcm, o.output_base + ".bin", result, reason, reason_size, xa)) {
    remove_outputs(o);
    return 0;
  }
  const std::string cue = mkdisc_cue_text(bin_name, result);
  if (!write_whole(o.output_base + ".cue", cue.data(), cue.size(), reason, reason_size)) {
    remove_outputs(o);
    return 0;
  }
  if (o.make_chd) {
    // chdman finds the bin file through the cue, so both must be complete by now. The -f option
    // lets it overwrite an existing output.
    const std::vector<std::string> chd_argv = {"chdman", "createcd", "-f", "-i", fs::absolute(o.output_base + ".cue", ec).string(),
                                               "-o", fs::absolute(o.output_base + ".chd", ec).string()};
    if (!mkdisc_run_tool(chd_argv, output, reason, reason_size)) {
      remove_outputs(o);
      return 0;
    }
  }
  return 1;
}
