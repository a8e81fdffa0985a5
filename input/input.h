// Gamepad mapping and controller assignment (input.ini, per-device
// overrides, the port ini's player keys), stick conversion, and the
// per-frame pad feed that turns a player's device into a pad frame.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

typedef struct _SDL_GameController SDL_GameController;

enum PlayerInputKind : int32_t { INPUT_KIND_NONE = 0, INPUT_KIND_KEYBOARD = 1, INPUT_KIND_GAMEPAD = 2 };

struct PlayerInputSlot {
  int32_t kind;            // PlayerInputKind
  char device_guid[40];    // gamepad to prefer; empty = any
  int32_t pad_mode;        // 1 analog, 2 digital without configuration commands
  int32_t deadzone;        // 0..32767; 0 = the global deadzone
  SDL_GameController* gamepad;
  int32_t instance_id;         // -1 = none
  int32_t preferred_instance;  // kept across reconnects; -1 = none
  uint8_t rumble_active[2];
  uint16_t rumble_trace;
  uint8_t is_wheel;
};
using InputPlayerSlot = PlayerInputSlot;

extern PlayerInputSlot g_input_slots[2];
extern int32_t global_deadzone;
extern int32_t anti_deadzone;

enum BindingKind : uint32_t { BIND_BUTTON = 1, BIND_AXIS_POSITIVE = 2, BIND_AXIS_NEGATIVE = 3 };

struct GamepadBinding {
  uint32_t kind;  // BindingKind
  uint32_t code;  // SDL game controller button or axis
  bool operator==(const GamepadBinding&) const = default;
};
using BindingList = std::vector<GamepadBinding>;

constexpr int PAD_MAPPING_ROWS = 24;

struct PadMappingRow {
  const char* name;
  uint16_t button;         // console button bit, 0 for stick directions
  uint16_t digital_alias;  // d-pad bit a left-stick direction presses in digital mode
  BindingList bindings;
};

struct PadMappingTable {
  PadMappingRow rows[PAD_MAPPING_ROWS];
};

extern PadMappingTable g_default_mapping;
extern std::map<std::string, PadMappingTable> g_device_mappings;  // by lower-case GUID text

// Resets the mapping, reads input.ini beside the executable (writing the
// default file when missing), then loads keybinds.ini from the same place.
void input_load_mapping(const char* program_path);
void input_set_binding(PadMappingTable* table, const char* control, const char* sources);
BindingList input_parse_sources(const char* sources);
const PadMappingTable* input_binding_lookup(const PlayerInputSlot* slot);
bool input_stick_is_plain_axes(const PadMappingTable* table, const char* up, const char* down, const char* left,
                               const char* right, int x_axis, int y_axis);
void input_stick_digital_axes(const PadMappingTable* table, const PlayerInputSlot* slot, const char* up,
                              const char* down, const char* left, const char* right, uint8_t* x, uint8_t* y);
void pad_axis_from_stick(int16_t x, int16_t y, int deadzone, int anti, uint8_t* out_x, uint8_t* out_y);
bool input_is_steering_wheel(const char* name);
void input_open_controllers();
void input_reconfigure_players();
std::string trim_whitespace(const std::string& text);
// The folder holding input.ini: the folder of the program path given.
// (Its own name: the configuration's executable-folder lookup returns a
// filesystem path under the same argument list.)
std::string input_program_dir(const char* program_path);

// Binding evaluation with a slot's threshold (its deadzone, else the global).
int input_slot_threshold(const PlayerInputSlot* slot);
bool input_binding_active(SDL_GameController* pad, const GamepadBinding& b, int threshold);
const PadMappingRow* input_mapping_row(const PadMappingTable* table, const char* control);

// The default input.ini text, written when the file is missing.
extern const char kInputIniDefault[];
