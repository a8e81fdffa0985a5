// On-screen messages: the text of the last host_osd_message drawn into a
// small image that both present paths put at the top left of the window.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/host_hooks.h"
#include "platform/clock.h"
#include "platform/font8x8.h"

namespace {
constexpr int kMaxChars = 60;
constexpr int kPad = 4;
constexpr int kImageH = 8 + 2 * kPad;
constexpr int kImageW = kMaxChars * 8 + 2 * kPad;
constexpr uint32_t kBox = 0xFF141820u;
constexpr uint32_t kText = 0xFFF2F2F2u;

std::mutex s_mu;
uint32_t s_image[kImageW * kImageH];
int s_width = 0;
uint64_t s_until_ms = 0;
bool s_shown = false;  // the last answer gave an image

bool visible_locked(uint64_t now) { return s_width > 0 && now < s_until_ms; }
}  // namespace

void host_osd_message(const char* text, int duration_ms) {
  if (!text || !text[0] || duration_ms <= 0) return;
  char line[kMaxChars + 1];
  snprintf(line, sizeof line, "%s", text);
  const int n = (int)strlen(line);
  std::lock_guard<std::mutex> lock(s_mu);
  s_width = n * 8 + 2 * kPad;
  for (int i = 0; i < s_width * kImageH; i++) s_image[i] = kBox;
  font8x8_draw_text(s_image, s_width, kImageH, kPad, kPad, line, kText, 1);
  s_until_ms = platform_clock_ms() + (uint64_t)duration_ms;
}

int host_osd_overlay_image(const uint32_t** pixels, int* width, int* height) {
  std::lock_guard<std::mutex> lock(s_mu);
  const bool on = visible_locked(platform_clock_ms());
  s_shown = on;
  if (pixels) *pixels = on ? s_image : nullptr;
  if (width) *width = on ? s_width : 0;
  if (height) *height = on ? kImageH : 0;
  return on ? 1 : 0;
}

int host_osd_active() {
  std::lock_guard<std::mutex> lock(s_mu);
  return visible_locked(platform_clock_ms()) || s_shown;
}
