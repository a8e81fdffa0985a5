// The audio device layer on SDL2: a callback device for "bridge-pull" (the
// callback fills exactly the bytes SDL asks for) and a queued device for
// "legacy-push". SDL holds the device lock while it runs the callback, and the
// main thread takes the same lock around everything the callback touches.
#include <SDL.h>
#include <atomic>
#include <cstring>
#include "spu/audio_host.h"

static SDL_AudioDeviceID s_dev = 0;
static std::atomic<void (*)(void*, uint8_t*, int)> s_callback{nullptr};
static void* s_user = nullptr;
static bool s_audio_subsystem_ours = false;  // we brought SDL's audio up, so we take it down

static void SDLCALL device_callback(void* unused, Uint8* stream, int len) {
  auto cb = s_callback.load();
  if (!cb) {
    memset(stream, 0, (size_t)len);
    return;
  }
  cb(s_user, stream, len);
}

uint32_t audio_open_stream(const AudioSpec* request, AudioSpec* obtained) {
  if (s_dev || !request) return 0;
  SDL_AudioSpec want;
  SDL_zero(want);
  want.freq = request->frequency;
  want.format = AUDIO_S16LSB;
  want.channels = request->channels;
  want.samples = (Uint16)(request->buffer_hint > 0 ? request->buffer_hint : 1024);
  want.callback = request->callback ? device_callback : nullptr;
  s_user = request->user;
  s_callback.store(request->callback);
  SDL_AudioSpec have;
  SDL_zero(have);
  // The window brings up only SDL's video; the device needs the audio part.
  if (!SDL_WasInit(SDL_INIT_AUDIO)) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      s_callback.store(nullptr);
      return 0;
    }
    s_audio_subsystem_ours = true;
  }
  SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (dev == 0) {
    s_callback.store(nullptr);
    if (s_audio_subsystem_ours) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    s_audio_subsystem_ours = false;
    return 0;
  }
  s_dev = dev;
  if (obtained) {
    obtained->frequency = have.freq;
    obtained->format = have.format;
    obtained->channels = have.channels;
    obtained->buffer_hint = (int16_t)have.samples;
    obtained->callback = request->callback;
    obtained->user = request->user;
  }
  return dev;
}

int audio_stream_open() { return s_dev != 0; }

int audio_resume_stream() {
  if (!s_dev) return -1;
  SDL_PauseAudioDevice(s_dev, 0);
  return 0;
}

void audio_close_stream() {
  if (!s_dev) return;
  SDL_CloseAudioDevice(s_dev);  // waits for the callback to finish
  s_dev = 0;
  s_callback.store(nullptr);
  if (s_audio_subsystem_ours) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  s_audio_subsystem_ours = false;
}

void audio_clear_stream() {
  if (s_dev) SDL_ClearQueuedAudio(s_dev);
}

uint32_t audio_stream_queued() { return s_dev ? SDL_GetQueuedAudioSize(s_dev) : 0; }

int audio_stream_put(const void* samples, uint32_t bytes) {
  if (!s_dev || !samples) return -1;
  return SDL_QueueAudio(s_dev, samples, bytes) == 0 ? 0 : -1;
}

void audio_lock_stream() {
  if (s_dev) SDL_LockAudioDevice(s_dev);
}

void audio_unlock_stream() {
  if (s_dev) SDL_UnlockAudioDevice(s_dev);
}
