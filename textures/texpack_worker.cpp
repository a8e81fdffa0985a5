// Pack worker thread, crash-safe dump PNG writing and the dump history.
#include "textures/texpack_worker.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/clock.h"
#include "textures/texpack_dump.h"
#include "textures/texpack_images.h"

namespace fs = std::filesystem;

TexturePackSession::TexturePackSession() {
  psx_lock_init(&lock);
  psx_cond_init(&cond);
}

// The teardown joins the worker before the condition variable and lock are destroyed, so the
// thread never touches either one after it is gone.
TexturePackSession::~TexturePackSession() {
  texpack_pack_destroy(this);
  psx_cond_destroy(&cond);
  psx_lock_destroy(&lock);
}

// ---- dump history ----

bool dump_history_contains(const DumpHistory& h, const std::string& name) { return h.names.count(name) != 0; }

// The set answers look-ups and the queue remembers age, so both must always hold the same names. A
// name already present returns early and keeps its old place in the queue; adding it again does
// not make it newer.
void dump_history_add(DumpHistory* h, const std::string& name) {
  if (h->names.count(name)) return;
  // Evicting before the insert keeps the history at or below DUMP_HISTORY_CAPACITY once the new
  // name is in.
  while (h->order.size() >= DUMP_HISTORY_CAPACITY) {
    h->names.erase(h->order.front());
    h->order.pop_front();
  }
  h->names.insert(name);
  h->order.push_back(name);
}

// ---- PNG ----

static std::mutex s_png_lock;  // one dump PNG produced and written at a time

static void put_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// The length field counts the data alone, while the CRC covers the type and the data but not the
// length. An empty chunk such as IEND still gets its CRC.
static void append_chunk(std::vector<uint8_t>* out, const char type[4], const uint8_t* data, uint32_t len) {
  uint8_t head[8];
  put_be32(head, len);
  memcpy(head + 4, type, 4);
  out->insert(out->end(), head, head + 8);
  if (len) out->insert(out->end(), data, data + len);
  uLong crc = crc32_z(0, (const Bytef*)type, 4);
  if (len) crc = crc32_z(crc, data, len);
  uint8_t tail[4];
  put_be32(tail, (uint32_t)crc);
  out->insert(out->end(), tail, tail + 4);
}

// Returns false on a zero side or when the pixel buffer is shorter than width * height * 4; *out
// is then left untouched.
bool texpack_png_encode(const Image& img, std::vector<uint8_t>* out) {
  const uint64_t row = (uint64_t)img.width * 4 + 1, raw = row * img.height;
  if (!img.width || !img.height || img.pixels.size() < (uint64_t)img.width * img.height * 4) return false;
  std::vector<uint8_t> rows((size_t)raw);
  for (uint32_t r = 0; r < img.height; r++) {
    rows[(size_t)(r * row)] = 0;  // filter: none
    memcpy(&rows[(size_t)(r * row + 1)], &img.pixels[(size_t)r * img.width * 4], (size_t)img.width * 4);
  }
  // Rounds up to whole stored blocks of at most 65535 bytes: raw = 65536 gives 131070 / 65535 = 2
  // blocks. Each block adds a 5-byte header, and the remaining 6 bytes are the 2-byte zlib header
  // and the 4-byte Adler-32.
  const uint64_t blocks = (raw + 65534) / 65535;
  std::vector<uint8_t> z((size_t)(raw + blocks * 5 + 6));
  size_t o = 0;
  z[o++] = 0x78;
  z[o++] = 0x01;
  // Stored blocks are cut by total size, not by rows.
  for (uint64_t done = 0; done < raw;) {
    uint32_t len = (uint32_t)std::min<uint64_t>(65535, raw - done);
    // Block header: the final-block flag, then the length and its complement, both low byte first,
    // unlike the big-endian PNG fields.
    z[o++] = done + len == raw ? 1 : 0;
    z[o++] = (uint8_t)len;
    z[o++] = (uint8_t)(len >> 8);
    z[o++] = (uint8_t)~len;
    z[o++] = (uint8_t)(~len >> 8);
    memcpy(&z[o], &rows[(size_t)done], len);
    o += len;
    done += len;
  }
  // The checksum is taken over the uncompressed rows, filter bytes included, not over the stored
  // blocks.
  put_be32(&z[o], (uint32_t)adler32_z(adler32_z(0, nullptr, 0), rows.data(), (size_t)raw));
  o += 4;
  z.resize(o);
  static const uint8_t kSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  out->assign(kSig, kSig + 8);
  uint8_t ihdr[13];
  put_be32(ihdr, img.width);
  put_be32(ihdr + 4, img.height);
  // 8 bits per channel, colour type 6 (RGBA).
  ihdr[8] = 8;
  ihdr[9] = 6;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  append_chunk(out, "IHDR", ihdr, 13);
  append_chunk(out, "IDAT", z.data(), (uint32_t)z.size());
  append_chunk(out, "IEND", nullptr, 0);
  return true;
}

// ---- one dump job ----

static std::atomic<uint64_t> s_temp_counter{platform_clock_ns()};

// A short write moves the pointer on and loops for the rest; a signal interruption retries, and
// any other error fails.
static bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// A move that never replaces: renameat2 with RENAME_NOREPLACE, else a hard
// link and an unlink of the temporary name.
static int move_no_replace(const char* from, const char* to) {
#ifdef SYS_renameat2
  if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */) == 0) return 0;
  // Only a kernel or filesystem that lacks the flag falls through to the link. Other errors,
  // EEXIST among them, return with errno intact for the caller to read.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
}

// Flushes the directory entry, since fsync on the file does not by itself make its new name
// durable. Best effort: failures are ignored.
static void sync_dir(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

bool texpack_write_dump_job(const DumpJob& job, std::string* error) {
  try {
    fs::path target(job.path);
    fs::path dir = target.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      *error = "cannot create texture dump directory: " + ec.message();
      return false;
    }
    struct stat st;
    // lstat does not follow links, so even a dangling symlink counts as an existing target.
    if (lstat(target.c_str(), &st) == 0) return true;  // already there: not ours to touch
    // The temporary file sits in the target's directory because neither rename nor link can cross
    // filesystems. O_EXCL makes a name clash fail instead of overwriting.
    std::string temp = job.path + ".partial-" + std::to_string(++s_temp_counter);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = "cannot create temporary texture dump PNG";
      return false;
    }
    bool ok;
    {
      std::lock_guard<std::mutex> g(s_png_lock);
      std::vector<uint8_t> bytes;
      ok = job.image && texpack_png_encode(*job.image, &bytes) && write_all(fd, bytes.data(), bytes.size());
      // The data must reach the disk before the move; otherwise a crash could leave the final name
      // on an incomplete PNG.
      if (ok) ok = fsync(fd) == 0;
    }
    if (close(fd) != 0) ok = false;
    if (!ok) {
      unlink(temp.c_str());
      *error = "cannot write texture dump PNG";
      return false;
    }
    if (move_no_replace(temp.c_str(), job.path.c_str()) != 0) {
      // Saved first because unlink may overwrite errno.
      int e = errno;
      unlink(temp.c_str());
      // The target appeared after the lstat check: the existing file stays and the job counts as
      // done.
      if (e == EEXIST) return true;
      *error = "cannot publish texture dump PNG";
      return false;
    }
    sync_dir(dir);
    return true;
  } catch (const std::bad_alloc&) {
    *error = "texture dump allocation failed";
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return false;
}

// ---- the thread ----

static void* worker_main(void* arg) {
  TexturePackSession* p = (TexturePackSession*)arg;
  // On Linux the nice value belongs to each thread, so passing the thread id lowers this worker
  // alone.
  setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 5);  // below normal: never compete with the game
  for (;;) {
    psx_lock(&p->lock);
    DumpJob job;
    bool have_job = false;
    uint64_t request = 0;
    std::string path;
    uint64_t budget = 0;
    for (;;) {
      // The order of these checks sets the shutdown behaviour: dumps come before stop, so the
      // queue drains, and stop comes before image requests, so those are abandoned.
      if (!p->dump_queue.empty()) {
        job = std::move(p->dump_queue.front());
        p->dump_queue.pop_front();
        // Set under the same lock hold as the pop, so a job is always visible either in the queue
        // or as a busy writer.
        p->writer_busy = 1;
        psx_cond_wake_all(&p->cond);
        have_job = true;
        break;
      }
      if (p->stop) {
        psx_unlock(&p->lock);
        return nullptr;
      }
      if (!p->image_requests.empty()) {
        request = p->image_requests.front();
        p->image_requests.pop_front();
        auto it = p->image_cache.find(request);
        // The cache entry went away while its request was queued. Zero makes both branches below
        // skip, and the outer loop starts again.
        if (it == p->image_cache.end()) {
          request = 0;
          break;
        }
        it->second.state = IMAGE_LOADING;
        // Path and budget are copied while locked because the load starts after the lock is
        // released.
        path = it->second.path;
        budget = p->image_budget;
        break;
      }
      psx_cond_wait(&p->cond, &p->lock);
    }
    psx_unlock(&p->lock);
    if (have_job) {
      std::string error;
      bool ok = texpack_write_dump_job(job, &error);
      // Worked out before the job is cleared: a 256 x 256 image gives back 262144 bytes. The
      // std::min below stops the unsigned total from wrapping under zero.
      uint64_t bytes = job.image ? (uint64_t)job.image->width * job.image->height * 4 : 0;
      job = DumpJob{};
      psx_lock(&p->lock);
      if (!ok) p->writer_error = error;
      p->queued_bytes -= std::min(p->queued_bytes, bytes);
      p->writer_busy = 0;
      psx_unlock(&p->lock);
      psx_cond_wake_all(&p->cond);
    } else if (request) {
      texpack_image_load(p, request, path, budget);
    }
  }
}

bool texpack_worker_start(TexturePackSession* p) {
  if (p->worker_started) return true;
  if (!psx_thread_start(&p->thread, worker_main, p)) return false;
  p->worker_started = 1;
  return true;
}

void texpack_pack_destroy(TexturePackSession* p) {
  if (!p) return;
  // Setting stop under the lock keeps the worker from missing the wake-up between its check and
  // its wait.
  psx_lock(&p->lock);
  p->stop = 1;
  psx_unlock(&p->lock);
  psx_cond_wake_all(&p->cond);
  // texpack_pack_destroy can run twice, once directly and once from the destructor; clearing the
  // flag prevents a second join.
  if (p->worker_started) {
    psx_thread_join(&p->thread);
    p->worker_started = 0;
  }
  // The worker has been joined, so it can no longer race with this unlocked clearing.
  p->dump_queue.clear();
  p->image_requests.clear();
  p->image_cache.clear();
  p->image_bytes = 0;
  p->writer_error.clear();
  p->dump_error.clear();
  p->history.reset();
  p->candidate_cache.clear();
  p->rect_hash_cache.clear();
  p->copies.clear();
  p->pending.clear();
  p->pages.clear();
  p->uploads.clear();
  p->entries.clear();
  for (auto& m : p->upload_index) m.clear();
  for (auto& m : p->page_index) m.clear();
  p->name_index.clear();
}

void texpack_pack_free(TexturePackSession* p) {
  if (!p) return;
  // Must come before the delete, which empties the pack's queues, uploads and pages.
  texpack_dump_finalize(p, nullptr, 0);
  delete p;  // the destructor runs texpack_pack_destroy
}
