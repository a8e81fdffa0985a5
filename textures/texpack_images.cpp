// Replacement image cache of the texture pack.
#include "textures/texpack_images.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/log.h"
#include "textures/texpack_worker.h"
#include "textures/texture_image.h"

// Caches decoded replacement images within a byte budget. texpack_request_image adds an entry and
// queues its number, texpack_image_load decodes the file and publishes the pixels or a failure,
// and texpack_acquire_image hands out a view once the entry is ready. Cache, queue and counters
// are guarded by p->lock, which is not held while a file is decoded. Each view holds a shared
// reference, so eviction never frees pixels still in use. Use is ordered by a counter, not by
// time.
static void stamp(TexturePackSession* p, ImageLoadEntry* e) { e->last_use = ++p->use_clock; }

// Entries that are loading or failed hold no image and count as 0 bytes.
static uint64_t image_size(const ImageLoadEntry& e) {
  return e.image ? (uint64_t)e.image->width * e.image->height * 4 : 0;
}

// The least recently used entry among those the filter accepts (first on a tie).
template <typename F>
static std::unordered_map<uint64_t, ImageLoadEntry>::iterator lru(TexturePackSession* p, F accept) {
  auto best = p->image_cache.end();
  for (auto it = p->image_cache.begin(); it != p->image_cache.end(); ++it)
    if (accept(it->second) && (best == p->image_cache.end() || it->second.last_use < best->second.last_use)) best = it;
  return best;
}

// The caller must hold p->lock. Only ready entries qualify, since the others would free no bytes.
static bool evict_ready(TexturePackSession* p) {
  auto it = lru(p, [](const ImageLoadEntry& e) { return e.state == IMAGE_READY; });
  if (it == p->image_cache.end()) return false;
  p->image_bytes -= std::min(p->image_bytes, image_size(it->second));
  p->images_evicted++;
  p->image_cache.erase(it);
  return true;
}

int texpack_request_image(TexturePackSession* p, uint64_t n) {
  // Entry numbers start at 1, as the candidates carry them.
  if (!p || n == 0 || n > p->entries.size() || p->entries[n - 1].ambiguous) return -1;
  psx_lock(&p->lock);
  int result = 0;
  try {
    auto it = p->image_cache.find(n);
    if (it != p->image_cache.end()) {
      // Asking again is how a caller polls, and it also keeps the entry from being evicted early.
      stamp(p, &it->second);
      result = it->second.state == IMAGE_READY ? 1 : it->second.state == IMAGE_FAILED ? -1 : 0;
    } else if (p->image_budget == 0) {
      result = -1;
    } else if (p->image_requests.size() >= IMAGE_REQUESTS_MAX) {
      result = 0;
    } else {
      bool room = true;
      // A full table may also drop failed entries, whose files can then be tried again. If every
      // entry is still loading, the answer is 0 and the caller can ask later.
      if (p->image_cache.size() >= IMAGE_CACHE_MAX) {
        auto victim =
            lru(p, [](const ImageLoadEntry& e) { return e.state == IMAGE_READY || e.state == IMAGE_FAILED; });
        if (victim == p->image_cache.end()) {
          room = false;
        } else {
          p->image_bytes -= std::min(p->image_bytes, image_size(victim->second));
          p->image_cache.erase(victim);
        }
      }
      if (room) {
        // Started before the entry is added, so a failed start leaves no entry stuck in loading.
        if (!texpack_worker_start(p)) {
          result = -1;
        } else {
          ImageLoadEntry e;
          e.path = p->entries[n - 1].path;
          p->image_cache.emplace(n, std::move(e));
          p->image_requests.push_back(n);
          psx_cond_wake_all(&p->cond);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    result = -1;
  }
  psx_unlock(&p->lock);
  return result;
}

int texpack_acquire_image(TexturePackSession* p, uint64_t n, PackImageView* v) {
  if (!v) return -1;
  memset(v, 0, sizeof *v);
  if (!p) return -1;
  psx_lock(&p->lock);
  int result = 0;
  auto it = p->image_cache.find(n);
  if (it == p->image_cache.end()) {
    result = 0;
  } else if (it->second.state == IMAGE_FAILED) {
    result = -1;
  } else if (it->second.state == IMAGE_READY) {
    stamp(p, &it->second);
    // Copies the shared pointer to the heap so that the plain view struct can own a reference
    // until texpack_release_image.
    auto* holder = new (std::nothrow) std::shared_ptr<Image>(it->second.image);
    if (!holder) {
      result = -1;
    } else {
      const Image& img = **holder;
      v->pixels = img.pixels.data();
      v->width = img.width;
      v->height = img.height;
      v->pitch = (int32_t)(img.width * 4);
      v->holder = holder;
      result = 1;
    }
  }
  psx_unlock(&p->lock);
  return result;
}

void texpack_release_image(PackImageView* v) {
  if (!v) return;
  delete v->holder;
  // Clearing the view makes a second release harmless.
  memset(v, 0, sizeof *v);
}

static std::shared_ptr<Image> load_file(const std::string& path, uint64_t budget) {
  TextureImageData data;
  std::string reason;
  if (!texture_image_load_file(path.c_str(), budget, &data, &reason)) {
    // Named once per file: a failed entry is not loaded again.
    log_warn("texture pack: %s: %s\n", path.c_str(), reason.c_str());
    return nullptr;
  }
  auto img = std::make_shared<Image>();
  img->width = data.width;
  img->height = data.height;
  img->pixels.swap(data.pixels);
  return img;
}

void texpack_image_load(TexturePackSession* p, uint64_t n, const std::string& path, uint64_t budget) {
  std::shared_ptr<Image> img;
  try {
    img = load_file(path, budget);
  } catch (const std::bad_alloc&) {
    img.reset();
  }
  psx_lock(&p->lock);
  auto it = p->image_cache.find(n);
  // The entry was looked up afresh after decoding without the lock; if it is gone, the image is
  // simply dropped.
  if (it != p->image_cache.end()) {
    ImageLoadEntry& e = it->second;
    const uint64_t size = img ? (uint64_t)img->width * img->height * 4 : 0;
    if (!img) {
      e.state = IMAGE_FAILED;
    } else {
      bool fits = true;
      // Evicts the least recently used images until the new one fits: with a budget of 100, 90 in
      // use and 20 needed, at least 10 must go. If nothing ready is left and it still does not
      // fit, the entry fails.
      while (p->image_bytes + size > p->image_budget) {
        if (!evict_ready(p)) {
          fits = false;
          break;
        }
      }
      // Evicting never removes this entry: it is loading, not ready.
      it = p->image_cache.find(n);
      if (!fits) {
        it->second.state = IMAGE_FAILED;
      } else {
        p->image_bytes += size;
        it->second.image = img;
        it->second.state = IMAGE_READY;
        p->images_loaded++;
        it->second.last_use = ++p->use_clock;
      }
    }
  }
  psx_unlock(&p->lock);
}
