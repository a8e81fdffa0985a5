// STAND-IN definitions of the configuration, shell, netplay, mouse-policy,
// mod-hook and rollback services the input layer calls. Replace each when its
// subsystem lands (configuration: port ini and executable directory; shell:
// menu settle, gamepad hot-key mask; rollback: pad record; input mouse policy
// and mod pad hooks). The definitions are weak so the real ones, or a test's,
// take precedence.
#include <cstring>

#include "input/input_services.h"

__attribute__((weak)) int app_port_ini_int(const char*, int def) { return def; }
__attribute__((weak)) const char* app_port_ini_str(const char*, const char* def) { return def; }
__attribute__((weak)) void app_port_ini_for_each(void (*)(const char*, const char*, void*), void*) {}

__attribute__((weak)) int netplay_is_active() { return 0; }
__attribute__((weak)) int frame_menu_input_settling() { return 0; }
__attribute__((weak)) uint32_t frame_gamepad_hotkey_mask() { return 0; }
__attribute__((weak)) void rollback_selfcheck_record_pad(int, uint16_t, const uint8_t*, int) {}
__attribute__((weak)) void input_mouse_release() {}
__attribute__((weak)) int pad_mod_transform_initial_type(int) { return -1; }
