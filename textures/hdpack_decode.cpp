// HD asset pack decode cache and its worker thread.
#include "textures/hdpack_decode.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "platform/log.h"
#include "textures/texture_image.h"

namespace {

// Limit on waiting keys. A request beyond it gets 0 and leaves no entry, so the caller has to ask
// again.
const size_t kQueueMax = 32;

// One heap-allocated reference per view, carried through the view's void pointer. It keeps the
// pixels alive after the cache has evicted the image.
struct ImageHolder {
  std::shared_ptr<DecodedImage> image;
};

// Drops least recently used ready images until needed more bytes fit. Only
// ready entries go: queued, decoding and failed keys keep their entries.
void decode_cache_evict(ReplacementContext* c, uint64_t needed) {
  // Call with decode_lock held. With a budget of 64, 60 in use and 10 needed, 70 is too much and
  // the oldest image goes. The loop can also end with nothing left to drop, so a caller must check
  // the fit again.
  while (c->decode_bytes + needed > c->decode_budget) {
    auto victim = c->decode_cache.end();
    for (auto it = c->decode_cache.begin(); it != c->decode_cache.end(); ++it)
      if (it->second.state == HD_DECODE_READY &&
          (victim == c->decode_cache.end() || it->second.last_use < victim->second.last_use))
        victim = it;
    if (victim == c->decode_cache.end()) return;
    c->decode_bytes -= std::min(c->decode_bytes, victim->second.size);
    c->decode_evictions++;
    // The key is forgotten entirely, so a later request queues it for decoding again.
    c->decode_cache.erase(victim);
  }
}

// Reads and decodes one file. The header is checked against the size limits
// and the budget before any pixel memory is taken, so a hostile file cannot
// force a huge allocation.
std::shared_ptr<DecodedImage> decode_file(const std::string& path, uint64_t budget) {
  TextureImageData data;
  std::string reason;
  if (!texture_image_load_file(path.c_str(), budget, &data, &reason)) {
    // Named once per file: a failed key is not decoded again.
    log_warn("texture pack: %s: %s\n", path.c_str(), reason.c_str());
    return nullptr;
  }
  try {
    auto img = std::make_shared<DecodedImage>();
    img->width = (int32_t)data.width;
    img->height = (int32_t)data.height;
    img->pixels.swap(data.pixels);
    return img;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Takes keys from the queue until stop is set. The lock is held only around the shared state, not
// during the decode, so draws can go on asking for images meanwhile.
void* decode_worker(void* arg) {
  ReplacementContext* c = (ReplacementContext*)arg;
  setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 5);  // below normal: never compete with the game
  for (;;) {
    psx_lock(&c->decode_lock);
    while (!c->stop && c->decode_queue.empty()) psx_cond_wait(&c->decode_cond, &c->decode_lock);
    if (c->stop) {
      psx_unlock(&c->decode_lock);
      return nullptr;
    }
    const uint64_t key = c->decode_queue.front();
    c->decode_queue.pop_front();
    auto it = c->decode_cache.find(key);
    if (it == c->decode_cache.end()) {
      psx_unlock(&c->decode_lock);
      continue;
    }
    it->second.state = HD_DECODE_BUSY;
    // Path and budget are copied because the entry must not be touched once the lock is released.
    std::string path = it->second.path;
    const uint64_t budget = c->decode_budget;
    psx_unlock(&c->decode_lock);

    std::shared_ptr<DecodedImage> img = decode_file(path, budget);

    psx_lock(&c->decode_lock);
    // Looked up again: requests may have added entries while the lock was free, and a rehash makes
    // the old iterator invalid.
    it = c->decode_cache.find(key);
    if (it != c->decode_cache.end()) {
      const uint64_t size = img ? img->pixels.size() : 0;
      bool stored = false;
      // The budget may have shrunk during the decode. An image larger than all of it is refused
      // here, before it would push out every other one.
      if (img && c->decode_budget >= size) {
        decode_cache_evict(c, size);  // never this entry: it is not ready
        if (c->decode_bytes + size <= c->decode_budget) {
          it->second.image = std::move(img);
          it->second.size = size;
          it->second.last_use = ++c->use_clock;
          it->second.state = HD_DECODE_READY;
          c->decode_bytes += size;
          c->decoded_images++;
          stored = true;
        }
      }
      if (!stored) it->second.state = HD_DECODE_FAILED;
    }
    psx_unlock(&c->decode_lock);
    // An image that was not stored is freed here, outside the lock, so that freeing it holds up no
    // draw.
    img.reset();
  }
}

// The key's usable entry in the replacement table, or null.
const HdReplacementEntry* usable_entry(const ReplacementContext* c, uint64_t key) {
  // The replacement table needs no lock here: HdPackLoad fills it before handing out the context.
  if (!c || c->replacements.empty()) return nullptr;
  auto it = c->replacements.find(key);
  if (it == c->replacements.end() || it->second.ambiguous) return nullptr;
  return &it->second;
}

}  // namespace

// Makes sure a key is on its way to being decoded, without waiting for it. A queued or busy entry
// gives 0 and is not queued twice.
int hdpack_request_image(ReplacementContext* c, uint32_t upload_crc, uint32_t palette_crc) {
  const uint64_t key = hdpack_key(upload_crc, palette_crc);
  const HdReplacementEntry* entry = usable_entry(c, key);
  if (!entry) return -1;
  psx_lock(&c->decode_lock);
  int result = 0;
  auto it = c->decode_cache.find(key);
  if (it != c->decode_cache.end()) {
    if (it->second.state == HD_DECODE_READY) {
      // Asking counts as use, so images still wanted are evicted last.
      it->second.last_use = ++c->use_clock;
      result = 1;
    } else if (it->second.state == HD_DECODE_FAILED) {
      result = -1;
    }
  } else if (c->decode_budget == 0) {
    result = -1;
  } else if (c->decode_queue.size() < kQueueMax) {
    try {
      HdDecodeEntry e;
      e.path = entry->path;
      c->decode_cache.emplace(key, std::move(e));
      c->decode_queue.push_back(key);
    } catch (const std::bad_alloc&) {
      // Undoes the entry if the queue could not grow; if the entry itself was not added, this
      // removes nothing.
      c->decode_cache.erase(key);
      result = -1;
    }
    if (result == 0 && !c->worker_started) {
      // The thread starts with the first queued key and waits at decode_lock until this call
      // releases it.
      if (psx_thread_start(&c->worker, decode_worker, c)) {
        c->worker_started = 1;
      } else {
        // Without a worker nothing would ever leave the queue: the request
        // fails and a later one tries to start the thread again.
        c->decode_queue.pop_back();
        c->decode_cache.erase(key);
        result = -1;
      }
    }
    if (result == 0) psx_cond_wake_all(&c->decode_cond);
  }
  psx_unlock(&c->decode_lock);
  return result;
}

// Looks only in the cache and queues nothing: a key that was evicted or not requested gives 0
// until hdpack_request_image is called. Each result of 1 must be paired with hdpack_release_image.
int hdpack_acquire_image(ReplacementContext* c, uint32_t upload_crc, uint32_t palette_crc, HdImageView* out) {
  if (!out) return -1;
  *out = HdImageView{};
  if (!c) return -1;
  psx_lock(&c->decode_lock);
  int result = 0;
  auto it = c->decode_cache.find(hdpack_key(upload_crc, palette_crc));
  if (it != c->decode_cache.end()) {
    HdDecodeEntry& e = it->second;
    if (e.state == HD_DECODE_FAILED) {
      result = -1;
    } else if (e.state == HD_DECODE_READY && e.image) {
      ImageHolder* h = new (std::nothrow) ImageHolder();
      if (!h) {
        result = -1;
      } else {
        h->image = e.image;
        e.last_use = ++c->use_clock;
        out->pixels = e.image->pixels.data();
        out->width = e.image->width;
        out->height = e.image->height;
        out->pitch = e.image->width * 4;
        out->holder = h;
        result = 1;
      }
    }
  }
  psx_unlock(&c->decode_lock);
  return result;
}

// Needs neither context nor lock, since the holder owns its own reference. The view is emptied, so
// releasing it twice does no harm.
void hdpack_release_image(HdImageView* view) {
  if (!view) return;
  delete (ImageHolder*)view->holder;
  *view = HdImageView{};
}

void hdpack_set_decode_budget(ReplacementContext* c, uint64_t bytes) {
  if (!c) return;
  psx_lock(&c->decode_lock);
  c->decode_budget = bytes;
  // A smaller budget takes effect at once; 0 drops every ready image.
  decode_cache_evict(c, 0);
  psx_unlock(&c->decode_lock);
}

void hdpack_decode_stop(ReplacementContext* c) {
  if (!c) return;
  psx_lock(&c->decode_lock);
  // Set under the lock, so the worker cannot miss it between testing the flag and going to sleep.
  c->stop = 1;
  psx_unlock(&c->decode_lock);
  psx_cond_wake_all(&c->decode_cond);
  if (c->worker_started) {
    // The lock must be free here, because the worker needs it to see the flag. A decode in
    // progress is finished first.
    psx_thread_join(&c->worker);
    c->worker_started = 0;
  }
}

int hdpack_decode_state(ReplacementContext* c, uint64_t key) {
  if (!c) return -1;
  psx_lock(&c->decode_lock);
  auto it = c->decode_cache.find(key);
  const int state = it == c->decode_cache.end() ? -1 : it->second.state;
  psx_unlock(&c->decode_lock);
  return state;
}
