/*
 * Turns one snapshot of RAM and its evidence bitmaps into JSON text and stores it on disk.
 * overlay_capture_write_file drives the work: it formats and hashes the view, writes a temporary
 * file outside the lock, and then, holding s_store_lock, adds the history file, replaces the store
 * and calls append_history. Settings and counters live in s_files, which the writer threads share
 * with the configuring thread. The store path must be set before
 * overlay_capture_configure_history, which derives the addendum log's folder from it. A result of
 * 0 means the caller may retry with the same sequence number.
 */
#include "overlay/capture_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "overlay/capture_store.h"
#include "runtime/bus/page_tracking.h"
#include "platform/file_io.h"

namespace {

// The writer threads and the configuring thread share these fields, so changes to them are made
// with s_store_lock held.
struct CaptureFiles {
  std::string store_path = "overlay_captures.json";
  bool store_set = false;
  // Sequence number of the last snapshot moved into the store file; 0 until there is one.
  uint64_t last_committed_sequence = 0;
  bool history_enabled = false;
  std::string immutable_dir;
  std::string history_game = "UNKNOWN";
  std::string addendum_path;
  std::string session;
  // Counts attempts, not successes, so a failed append leaves a gap in the logged numbers.
  uint32_t addendum_sequence = 0;
  // Meaningful only while appended_set is true; the flag spares a reserved hash value for "nothing
  // appended yet".
  uint64_t last_appended_hash = 0;
  bool appended_set = false;
};
// Never destroyed: the writer threads may still run at exit.
CaptureFiles& s_files = *new CaptureFiles;
// Orders the history folder, the store replacement and the addendum among the
// writer threads and the main thread.
std::mutex& s_store_lock = *new std::mutex;

const char* const kSegNames[3] = {"kuseg", "kseg0", "kseg1"};
// Indexed like kSegNames and like the three consecutive bitmaps in dispatch_seg, so the three
// orders must stay the same.
const uint32_t kSegBase[3] = {0u, 0x80000000u, 0xA0000000u};

// The offset is in bytes and each bit stands for one 4-byte word: offset 0x1084 is word 0x421,
// found in bits[33] at bit 1.
inline bool word_bit(const uint32_t* bits, uint32_t offset) {
  uint32_t w = offset >> 2;
  return (bits[w >> 5] >> (w & 31)) & 1u;
}

// A page past the end of the bitmap counts as not listed, so callers may probe beyond page_words.
inline bool page_listed(const OverlayCaptureView& v, uint32_t page) {
  return (page >> 5) < v.page_words && ((v.pages[page >> 5] >> (page & 31)) & 1u);
}

// Lists the addresses of the set words in [start, start + n). With a second bitmap in also, a word
// must be set in both. The base can be ORed in because the offsets stay below the segment bits.
void append_hex_list(std::string* out, const uint32_t* bits, const uint32_t* also, uint32_t start, uint32_t n,
                     uint32_t base) {
  char item[16];
  bool first = true;
  for (uint32_t off = start; off < start + n; off += 4) {
    if (!word_bit(bits, off) || (also && !word_bit(also, off))) continue;
    snprintf(item, sizeof item, "\"0x%08X\"", (off | base));
    if (!first) out->append(", ");
    out->append(item);
    first = false;
  }
}

// Here n already includes the guard bytes, so "size" and the base64 text cover them, and
// "guard_bytes" tells the reader how many to set apart at the end.
void write_record(const OverlayCaptureView& v, uint32_t start, uint32_t n, uint32_t guard, std::string* out) {
  char line[128];
  out->append("  {\n    \"schema\": \"veldrun overlay capture v3\",\n");
  // The mask works only for a RAM size that is a power of two; start is page-aligned, so the page
  // mask loses nothing of it.
  uint32_t mask = v.ram_size ? v.ram_size - 1 : 0;
  snprintf(line, sizeof line, "    \"load_addr\": \"0x%08X\",\n", ((start & mask & 0x7FF000u) | 0x80000000u));
  out->append(line);
  snprintf(line, sizeof line, "    \"size\": %u,\n    \"guard_bytes\": %u,\n", n, guard);
  out->append(line);
  out->append("    \"bytes_b64\": \"");
  overlay_base64_append(v.ram + start, n, out);
  out->append("\",\n    \"executed_pcs\": [");
  append_hex_list(out, v.executed, nullptr, start, n, 0x80000000u);
  out->append("],\n    \"dispatch_entry_pcs\": [");
  append_hex_list(out, v.dispatch, nullptr, start, n, 0x80000000u);
  out->append("],\n    \"dispatch_entry_segments\": {");
  for (int s = 0; s < 3; s++) {
    if (s) out->append(", ");
    out->append("\"").append(kSegNames[s]).append("\": [");
    // Filtering by v.dispatch keeps the segment lists within dispatch_entry_pcs: a segment bit
    // without its dispatch bit is left out.
    append_hex_list(out, v.dispatch_seg + (size_t)s * OVERLAY_EVIDENCE_WORDS, v.dispatch, start, n, kSegBase[s]);
    out->append("]");
  }
  out->append("},\n    \"function_entry_pcs\": [],\n    \"seeds\": [");
  // The seeds are the same addresses as dispatch_entry_pcs, written a second time under their own
  // key.
  append_hex_list(out, v.dispatch, nullptr, start, n, 0x80000000u);
  out->append("]\n  }");
}

// Each maximal run of listed pages in [first, end) becomes one record when it
// holds executed or dispatch-target words.
void write_records(const OverlayCaptureView& v, uint32_t first, uint32_t end, bool* any, std::string* out) {
  uint32_t ram_pages = v.ram_size >> 12;
  if (end > ram_pages) end = ram_pages;  // the copies end with RAM
  uint32_t p = first;
  while (p < end) {
    if (!page_listed(v, p)) {
      p++;
      continue;
    }
    uint32_t b = p;
    while (p < end && page_listed(v, p)) p++;
    // Pages 16 and 17 listed give b = 16 and p = 18, so start is 0x10000 and n is 0x2000; with the
    // guard word the record's size becomes 0x2004, or 8196.
    uint32_t start = b << 12, n = (p - b) << 12;
    // One extra word after the run is included when RAM still holds it; a run that ends at the top
    // of RAM gets none.
    uint32_t guard = (start + n + 4 <= v.ram_size) ? 4 : 0;
    n += guard;
    // The scan covers the guard word too, and a run without any evidence is dropped before a comma
    // is written for it.
    bool has = false;
    for (uint32_t off = start; off < start + n && !has; off += 4)
      has = word_bit(v.executed, off) || word_bit(v.dispatch, off);
    if (!has) continue;
    if (*any) out->append(",\n");
    *any = true;
    write_record(v, start, n, guard, out);
  }
}

// Flushing the folder is what makes a rename in it durable. It is best effort: a folder that
// cannot be opened or flushed is not reported to the caller.
void sync_dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Creates the file, writes all bytes, flushes them to disk and closes it.
bool write_synced(const std::string& path, const void* data, size_t len) {
  int fd = platform_open_for_write(path.c_str(), PLATFORM_WRITE_TRUNCATE, nullptr, 0);
  if (fd < 0) return false;
  const char* p = (const char*)data;
  size_t left = len;
  while (left > 0) {
    // write may take only part of the data, so the loop advances by what was accepted; an
    // interrupted call is simply repeated.
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    p += n;
    left -= (size_t)n;
  }
  bool ok = fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when fsync failed.
  return close(fd) == 0 && ok;
}

// Moves a finished temporary file over its target, durably.
bool commit_rename(const std::string& tmp, const std::string& target) {
  if (rename(tmp.c_str(), target.c_str()) != 0) return false;
  sync_dir_of(target);
  return true;
}

// 1: the file holds exactly these bytes; 0: other bytes; -1: no such file.
int same_content(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  // A file that exists but cannot be opened counts as different, which makes the caller pick
  // another name instead of replacing it.
  if (!f) return errno == ENOENT ? -1 : 0;
  std::vector<char> buf(65536);
  size_t pos = 0;
  bool same = true;
  for (;;) {
    size_t n = fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    // The length test must come before memcmp, or a file longer than bytes would be compared past
    // the end of the string.
    if (pos + n > bytes.size() || memcmp(buf.data(), bytes.data() + pos, n) != 0) {
      same = false;
      break;
    }
    pos += n;
  }
  bool err = ferror(f) != 0;
  fclose(f);
  // The position test catches a file that is only a leading part of bytes.
  return (same && !err && pos == bytes.size()) ? 1 : 0;
}

// The folder part of the store path: "a/b.json" gives "a", "/b.json" gives "/" and a bare name
// gives ".". The caller holds s_store_lock.
std::string store_dir() {
  size_t slash = s_files.store_path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string d = s_files.store_path.substr(0, slash == 0 ? 1 : slash);
  if (d.size() > 511) d.resize(511);
  return d;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  char esc[8];
  // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the
  // control-character test. They are copied unchanged instead.
  for (unsigned char c : s) {
    if (c < 0x20) {
      snprintf(esc, sizeof esc, "\\u%04X", c);
      out += esc;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

// Appends one line; a log that does not end with a line feed gets one first.
bool append_line(const std::string& path, const std::string& line) {
  // Never through a link: the log is read and appended in place.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::string text = line;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    // A missing final line feed means an earlier append was cut short; the added one keeps the
    // damage to that single line.
    if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.insert(text.begin(), '\n');
  }
  // The line goes out in one write call, and a short write counts as failure.
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

// Returns an unfinished object that ends in a comma; the caller adds the last key and the closing
// brace. reason is inserted without escaping, so it must not contain quotes or backslashes.
std::string addendum_head(int version, const char* reason, uint64_t hash) {
  char head[1024];
  snprintf(head, sizeof head,
           "{\"schema\":\"veldrun overlay capture addendum v%d\",\"game\":\"%s\",\"session\":\"%s\",\"sequence\":%u,"
           "\"reason\":\"%s\",\"fnv64\":\"%016llX\",",
           version, s_files.history_game.c_str(), s_files.session.c_str(), s_files.addendum_sequence, reason,
           (unsigned long long)hash);
  return head;
}

// The durable history: the addendum line and the immutable copy.
void append_history(const std::string& history_file, const std::string& bytes, const char* reason, uint64_t hash) {
  // Runs with s_store_lock held. Content equal to the last line appended is skipped, so an
  // unchanged snapshot does not grow the log.
  if (!s_files.history_enabled || (s_files.appended_set && hash == s_files.last_appended_hash)) return;
  s_files.addendum_sequence++;
  bool immutable_failed = false;
  if (!s_files.immutable_dir.empty()) {
    char name[1024];
    snprintf(name, sizeof name, "%s/%s_%s_%04u_%016llX.json", s_files.immutable_dir.c_str(),
             s_files.history_game.c_str(), s_files.session.c_str(), s_files.addendum_sequence,
             (unsigned long long)hash);
    std::string tmp = std::string(name) + ".tmp-p" + std::to_string((int)getpid());
    if (write_synced(tmp, bytes.data(), bytes.size()) && commit_rename(tmp, name)) {
      std::string line = addendum_head(2, reason, hash) + "\"snapshot\":" + json_string(name) + "}\n";
      // The hash is remembered only after the line is in the log, so a failed append is tried
      // again when the same content is next written.
      if (append_line(s_files.addendum_path, line)) {
        s_files.last_appended_hash = hash;
        s_files.appended_set = true;
      } else {
        fprintf(stderr, "veldrun: failed to append overlay capture history %s\n", s_files.addendum_path.c_str());
      }
      return;
    }
    unlink(tmp.c_str());
    fprintf(stderr, "veldrun: failed to persist overlay capture snapshot %s\n", name);
    immutable_failed = true;
  }
  (void)history_file;
  // Without an immutable copy to point at, the line carries the whole capture. It must be
  // compacted first, because a raw line feed would split the log entry.
  std::string line = addendum_head(1, reason, hash) + "\"captures\":" + overlay_json_compact(bytes) + "}\n";
  if (append_line(s_files.addendum_path, line)) {
    // A failed immutable copy is tried again with the next write of this content.
    if (!immutable_failed) {
      s_files.last_appended_hash = hash;
      s_files.appended_set = true;
    }
  } else {
    fprintf(stderr, "veldrun: failed to append overlay capture history %s\n", s_files.addendum_path.c_str());
  }
}

}  // namespace

// Empty input returns the start value unchanged.
uint64_t overlay_capture_fnv64(const void* data, size_t len) {
  const uint8_t* p = (const uint8_t*)data;
  uint64_t h = OVERLAY_FNV64_BASIS;
  for (size_t i = 0; i < len; i++) {
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

void overlay_base64_append(const uint8_t* data, size_t len, std::string* out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out->reserve(out->size() + (len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8 | data[i + 2];
    char q[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    out->append(q, 4);
  }
  // One or two bytes are left over and padded with '=': the bytes 4D 61 become "TWE=".
  if (i < len) {
    uint32_t v = (uint32_t)data[i] << 16 | (i + 1 < len ? (uint32_t)data[i + 1] << 8 : 0u);
    char q[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=', '='};
    out->append(q, 4);
  }
}

// Tracks whether the scan is inside a string, and whether the last character there was a
// backslash, so that an escaped quote does not end the string. The text { "a b": 1 } becomes {"a
// b":1}.
std::string overlay_json_compact(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

std::string overlay_history_game_name(const char* token) {
  if (!token || !token[0]) return "UNKNOWN";
  std::string out;
  for (const char* p = token; *p && out.size() < 63; p++) {
    char c = *p;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

int overlay_capture_set_store_path(const char* path) {
  std::string p = (path && path[0]) ? path : "overlay_captures.json";
  if (p.size() > OVERLAY_STORE_PATH_MAX) {
    fprintf(stderr, "veldrun: overlay capture path is too long (%zu bytes)\n", p.size());
    return 0;
  }
  {
    // This block ends before the preserve writer is started, so the store lock is not held while
    // that writer's own mutex is taken.
    std::lock_guard<std::mutex> lock(s_store_lock);
    s_files.store_path = p;
    s_files.store_set = true;
  }
  overlay_capture_ensure_preserve_writer();
  return 1;
}

// The pointer refers to the live string and is good only until the path is next set or reset.
const char* overlay_capture_store_path() { return s_files.store_path.c_str(); }

void overlay_capture_configure_history(int enabled, const char* immutable_dir, const char* game_token) {
  std::lock_guard<std::mutex> lock(s_store_lock);
  s_files.history_enabled = enabled != 0;
  s_files.immutable_dir = immutable_dir ? immutable_dir : "";
  // The cut leaves room in append_history's 1024-byte name buffer for the game, session, sequence
  // and hash.
  if (s_files.immutable_dir.size() > 599) s_files.immutable_dir.resize(599);
  s_files.history_game = overlay_history_game_name(game_token);
  s_files.addendum_path = store_dir() + "/overlay_captures.addendum.jsonl";
  char stamp[32];
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  s_files.session = std::string(stamp) + "-p" + std::to_string((int)getpid());
  s_files.addendum_sequence = 0;
  // A new session logs its first snapshot even if the previous session ended with the same
  // content.
  s_files.appended_set = false;
  s_files.last_appended_hash = 0;
  if (enabled) {
    printf("veldrun: durable overlay capture history enabled (%s%s%s)\n", s_files.addendum_path.c_str(),
           s_files.immutable_dir.empty() ? "" : "; immutable dir=", s_files.immutable_dir.c_str());
    fflush(stdout);
  }
}

void overlay_capture_format(const OverlayCaptureView& v, uint32_t floor, std::string* out) {
  out->assign("[\n");
  uint32_t floor_page = floor >> 12;
  // The ranges are cut at page 16 and at the floor's page, so a run of listed pages is split
  // there. A floor of 0x25000 gives pages 0 to 15, 16 to 36, and 37 upward; a floor below 64 KiB
  // leaves the middle range empty.
  if (floor_page < 16) floor_page = 16;
  bool any = false;
  write_records(v, 0, 16, &any, out);
  write_records(v, 16, floor_page, &any, out);
  write_records(v, floor_page, v.page_words * 32, &any, out);
  out->append("\n]\n");
}

uint64_t overlay_capture_write_file(const OverlayCaptureView& view, const char* reason, uint64_t sequence) {
  if (!reason || !reason[0]) reason = "snapshot";
  std::string bytes;
  overlay_capture_format(view, bus_overlay_region_floor(), &bytes);
  uint64_t hash = overlay_capture_fnv64(bytes.data(), bytes.size());
  // 0 is the failure result, so content that hashes to it cannot be reported as written.
  if (hash == 0) return 0;
  const unsigned long pid = (unsigned long)getpid();
  std::string store;
  {
    std::lock_guard<std::mutex> lock(s_store_lock);
    store = s_files.store_path;
  }
  char tmp[1024];
  // The process id and sequence keep simultaneous writers apart, and the name stays in the store's
  // own folder so that rename can replace the target in one step.
  snprintf(tmp, sizeof tmp, "%s.%lu.%llu.tmp", store.c_str(), pid, (unsigned long long)sequence);
  if (!write_synced(tmp, bytes.data(), bytes.size())) {
    unlink(tmp);
    return 0;
  }

  std::lock_guard<std::mutex> lock(s_store_lock);
  // History: one file per distinct content.
  std::string folder = store + ".d";
  mkdir(folder.c_str(), 0755);
  bool history_ok = false;
  std::string history_name;
  char name[1200];
  // The hash picks the name and the bytes decide: identical content is reused, while a different
  // file under that name moves the search on to "-1", "-2" and so on.
  for (uint32_t n = 0; n < 100000; n++) {
    if (n == 0) snprintf(name, sizeof name, "%s/%016llX.json", folder.c_str(), (unsigned long long)hash);
    else snprintf(name, sizeof name, "%s/%016llX-%u.json", folder.c_str(), (unsigned long long)hash, n);
    int same = same_content(name, bytes);
    if (same == 1) {
      history_ok = true;
      history_name = name;
      break;
    }
    if (same == 0) continue;
    char htmp[1300];
    snprintf(htmp, sizeof htmp, "%s.%lu.%llu.tmp", name, pid, (unsigned long long)sequence);
    if (write_synced(htmp, bytes.data(), bytes.size()) && commit_rename(htmp, name)) {
      history_ok = true;
      history_name = name;
    } else {
      unlink(htmp);
      fprintf(stderr, "veldrun: ERROR: additive capture history write failed: %s\n", name);
    }
    break;
  }

  // Latest: an older snapshot finishing late never replaces a newer one.
  if (sequence < s_files.last_committed_sequence) {
    unlink(tmp);
  } else if (commit_rename(tmp, store)) {
    s_files.last_committed_sequence = sequence;
  } else {
    unlink(tmp);
    fprintf(stderr, "veldrun: ERROR: latest capture write failed: %s\n", store.c_str());
    return 0;
  }
  // The store may already be replaced at this point; 0 makes the caller retry until the history
  // file exists as well.
  if (!history_ok) return 0;
  append_history(history_name, bytes, reason, hash);
  return hash;
}

void overlay_capture_files_reset() {
  std::lock_guard<std::mutex> lock(s_store_lock);
  s_files = CaptureFiles{};
}
