// input.ini, source names, stick conversion and controller assignment with
// SDL virtual gamepads.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "input/input.h"
#include "input/pad_feed.h"
#include "runtime/config/port_ini.h"
#include "sio/pad_state.h"
#include "sio/sio.h"
#include "tests/input/input_test_util.h"

// The tests write their player and mapping keys into the process's port ini.
static std::map<std::string, std::string>& g_port_keys = g_port_ini.values;

namespace {

using BL = BindingList;

// Each entry pairs a comma-separated source text with the bindings it must yield, in the order
// written. Case and outer blanks don't matter, and a word that names no source is dropped without
// losing its neighbours. A stick axis needs a sign, so "leftx" gives nothing, while a trigger
// without one counts as positive and a sign after a button is ignored. "lsup" is the negative half
// of axis 1, because SDL's Y axis grows downwards.
TEST(GamepadMapping, SourceNames) {
  struct {
    const char* text;
    BL expect;
  } cases[] = {
      {"a", {{BIND_BUTTON, 0}}},
      {"l2", {{BIND_AXIS_POSITIVE, 4}}},
      {"lt", {{BIND_AXIS_POSITIVE, 4}}},
      {"lefttrigger-", {{BIND_AXIS_NEGATIVE, 4}}},
      {"leftx", {}},
      {"leftx+", {{BIND_AXIS_POSITIVE, 0}}},
      {" RightY- ", {{BIND_AXIS_NEGATIVE, 3}}},
      {"a, rb", {{BIND_BUTTON, 0}, {BIND_BUTTON, 10}}},
      {"start+", {{BIND_BUTTON, 6}}},
      {"lsup", {{BIND_AXIS_NEGATIVE, 1}}},
      {"dpadleft", {{BIND_BUTTON, 13}}},
      {"misc1", {{BIND_BUTTON, (uint32_t)SDL_CONTROLLER_BUTTON_MISC1}}},  // SDL's own names
      {"none, disabled, , bogus", {}},
      {"view,menu", {{BIND_BUTTON, 4}, {BIND_BUTTON, 6}}},
  };
  for (const auto& c : cases) EXPECT_EQ(input_parse_sources(c.text), c.expect) << c.text;
}

// Bytes run from 0x00 to 0xFF with 0x80 as the centre. With dead zone 3277, x = 20000 gives (20000
// - 3277) / (32767 - 3277) = 0.567 of full travel, about 72 steps of 127, hence 128 + 72 = 0xC8.
// The row with anti 16384 starts at half travel as soon as the stick leaves the dead zone, so 3500
// already lands on 0xC0. A dead zone of 32767 must still give the centre rather than divide by
// zero.
TEST(GamepadMapping, StickToAxisBytes) {
  struct {
    int16_t x, y;
    int dz, anti;
    uint8_t ex, ey;
  } cases[] = {
      {32767, 0, 3277, 0, 0xFF, 0x80},  {3000, 0, 3277, 0, 0x80, 0x80},   {20000, 0, 3277, 0, 0xC8, 0x80},
      {-32768, 0, 0, 0, 0x00, 0x80},    {0, 0, 0, 0, 0x80, 0x80},          {0, -32768, 3277, 0, 0x80, 0x00},
      {5000, 0, 32767, 0, 0x80, 0x80},  {3500, 0, 3277, 16384, 0xC0, 0x80}, {23170, 23170, 0, 0, 0xDA, 0xDA},
  };
  for (const auto& c : cases) {
    uint8_t x, y;
    pad_axis_from_stick(c.x, c.y, c.dz, c.anti, &x, &y);
    EXPECT_EQ(x, c.ex) << c.x << "," << c.y << " dz " << c.dz;
    EXPECT_EQ(y, c.ey) << c.x << "," << c.y << " dz " << c.dz;
  }
}

// The word "wheel" counts in any letter case, but the T300RS name doesn't contain it and must be
// recognised all the same. A null name is a valid argument and means no wheel.
TEST(GamepadMapping, WheelNames) {
  EXPECT_TRUE(input_is_steering_wheel("Logitech G29 Driving Force Racing WHEEL"));
  EXPECT_TRUE(input_is_steering_wheel("My wHeEl"));
  EXPECT_TRUE(input_is_steering_wheel("Thrustmaster T300RS"));
  EXPECT_FALSE(input_is_steering_wheel("Xbox Controller"));
  EXPECT_FALSE(input_is_steering_wheel(""));
  EXPECT_FALSE(input_is_steering_wheel(nullptr));
}

// input.ini lives in the executable's folder as the configuration layer
// reports it for the program path.
struct InputIni {
  // The file is removed at both ends of a test, so that a load starts without one and no later
  // test picks up this one's settings. Declare it after the ScratchDir: it takes the program path
  // from it, and reverse destruction then removes the ini before the folder goes.
  std::string path;
  explicit InputIni(const ScratchDir& d) : path(input_program_dir(d.program().c_str()) + "/input.ini") {
    std::filesystem::remove(path);
  }
  ~InputIni() { std::filesystem::remove(path); }
};

// The first load finds no file and must write the default text; the second reads that text back
// and must leave its bytes alone.
TEST(GamepadMapping, DefaultFileWrittenAndRoundTrips) {
  ScratchDir d;
  InputIni ini(d);
  global_deadzone = 3277;
  input_load_mapping(d.program().c_str());
  std::string written = slurp(ini.path);
  EXPECT_EQ(written, std::string(kInputIniDefault));
  // The escaped bytes are the UTF-8 minus sign U+2212. The comparison above would pass with any
  // default text, so this line pins the character itself.
  EXPECT_NE(written.find("+/\xE2\x88\x92;"), std::string::npos);
  input_load_mapping(d.program().c_str());
  EXPECT_EQ(slurp(ini.path), written);
  EXPECT_EQ(input_mapping_row(&g_default_mapping, "cross")->bindings, (BL{{BIND_BUTTON, 0}}));
}

// One file covers the parser's rules: a comment after ';', an unknown control name, a section that
// doesn't concern the mapping, a value out of range and a word that is neither on nor off. The
// device section may change only its own table, so cross stays on a and rb in the default one
// while the device gets b.
TEST(GamepadMapping, SectionsOverridesAndController) {
  ScratchDir d;
  InputIni ini(d);
  spit(ini.path,
       "[mapping]\n"
       "cross = a, rb   ; either\n"
       "l2 = lefttrigger-\n"
       "bogus = a\n"
       "[Mapping.ABCDEF]\n"
       "cross = b\n"
       "[controller]\n"
       "deadzone = 99999\n"
       "enabled = maybe\n"
       "[other]\n"
       "cross = y\n");
  input_load_mapping(d.program().c_str());
  // 99999 doesn't fit a stick's 16-bit range and is clamped to its top, not rejected.
  EXPECT_EQ(global_deadzone, 32767);
  EXPECT_EQ(input_mapping_row(&g_default_mapping, "cross")->bindings, (BL{{BIND_BUTTON, 0}, {BIND_BUTTON, 10}}));
  EXPECT_EQ(input_mapping_row(&g_default_mapping, "l2")->bindings, (BL{{BIND_AXIS_NEGATIVE, 4}}));
  PlayerInputSlot slot{};
  // The id differs in case from the section header, so the lookup has to ignore case.
  strcpy(slot.device_guid, "AbCdEf");
  const PadMappingTable* t = input_binding_lookup(&slot);
  EXPECT_EQ(input_mapping_row(t, "cross")->bindings, (BL{{BIND_BUTTON, 1}}));
  EXPECT_EQ(input_mapping_row(t, "l2")->bindings, (BL{{BIND_AXIS_NEGATIVE, 4}}));  // copied from the default
  strcpy(slot.device_guid, "");
  EXPECT_EQ(input_binding_lookup(&slot), &g_default_mapping);

  // Switching the controller off must empty the rows of the default table and also those of a
  // device section that sets nothing itself.
  spit(ini.path, "[controller]\nenabled = off\n[mapping.aa]\n");
  input_load_mapping(d.program().c_str());
  for (const PadMappingRow& r : g_default_mapping.rows) EXPECT_TRUE(r.bindings.empty()) << r.name;
  for (const PadMappingRow& r : g_device_mappings["aa"].rows) EXPECT_TRUE(r.bindings.empty()) << r.name;
  // The dead zone is a global that outlives the test, and the first file above moved it to 32767.
  global_deadzone = 3277;
}

// Fixture for tests that assign gamepads to the two slots. Slots, SIO state and port keys are
// shared by the whole process, so SetUp resets the SIO, clears the keys and reloads the mapping.
// The VirtualPads are locals of a test body and are gone before TearDown runs, which then sets
// both players to kind 0 and reconfigures, so that the slots don't carry a test's assignment into
// the next one.
class GamepadSlots : public ::testing::Test {
 protected:
  ScratchDir dir;
  void SetUp() override {
    ASSERT_TRUE(sdl_pads_init()) << SDL_GetError();
    sio_reset();
    g_port_keys.clear();
    input_load_mapping(dir.program().c_str());
  }
  void TearDown() override {
    g_port_keys.clear();
    for (int i = 0; i < 2; i++) {
      g_port_keys["player" + std::to_string(i) + ".kind"] = "0";
    }
    input_reconfigure_players();
    g_port_keys.clear();
  }
  // Only writes the keys, as text like an ini would hold; nothing changes until
  // input_reconfigure_players reads them. An empty guid names no particular device. Mode 1 gives
  // an analog pad and mode 2 a digital one.
  static void set_player(int i, int kind, const char* guid = "", int mode = 1) {
    std::string p = "player" + std::to_string(i) + ".";
    g_port_keys[p + "kind"] = std::to_string(kind);
    g_port_keys[p + "guid"] = guid;
    g_port_keys[p + "mode"] = std::to_string(mode);
  }
};

TEST_F(GamepadSlots, FirstGamepadIsUsedAndPortConfigured) {
  VirtualPad pad("Virtual Pad", 0x1111, 1);
  ASSERT_NE(pad.js, nullptr);
  set_player(0, INPUT_KIND_GAMEPAD);
  set_player(1, INPUT_KIND_NONE);
  testing::internal::CaptureStdout();
  input_reconfigure_players();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(g_input_slots[0].gamepad, nullptr);  // instance ids start at 0 in SDL2 and are usable
  EXPECT_EQ(g_input_slots[0].instance_id, (int)pad.id);
  // The message counts slots from 1, while g_input_slots counts from 0.
  EXPECT_NE(out.find("veldrun runtime: opened controller for slot 1 (instance " + std::to_string(pad.id) +
                     "): Virtual Pad\n"),
            std::string::npos);
  EXPECT_TRUE(pad_connected(0));
  EXPECT_FALSE(pad_connected(1));
  EXPECT_EQ(pad_type(0), PAD_ANALOG);
  EXPECT_EQ(g_input_slots[1].gamepad, nullptr);
}

// Mode 2 asks for a digital pad, but a name that says wheel takes precedence and the port becomes
// a JogCon that accepts config commands. The next test uses the same mode with an ordinary name.
TEST_F(GamepadSlots, WheelBecomesJogconEvenInDigitalMode) {
  VirtualPad wheel("Racing Wheel", 0x2222, 2);
  set_player(0, INPUT_KIND_GAMEPAD, "", 2);
  testing::internal::CaptureStdout();
  input_reconfigure_players();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("veldrun runtime: steering wheel detected for slot 1; using JogCon SIO input\n"),
            std::string::npos);
  EXPECT_TRUE(g_input_slots[0].is_wheel);
  EXPECT_EQ(pad_type(0), PAD_JOGCON);
  EXPECT_TRUE(g_sio.pad_ports[0].config_capable);
}

TEST_F(GamepadSlots, DigitalModeRefusesConfigCommands) {
  VirtualPad pad("Virtual Pad", 0x1111, 1);
  set_player(0, INPUT_KIND_GAMEPAD, "", 2);
  input_reconfigure_players();
  EXPECT_EQ(pad_type(0), PAD_DIGITAL);
  EXPECT_FALSE(g_sio.pad_ports[0].config_capable);
}

// Each slot has to get its own gamepad back even when the devices return in the other order. The
// pads have different vendor ids, so they can be told apart by more than their place in SDL's
// device list.
TEST_F(GamepadSlots, SlotsKeepTheirGamepadsAcrossReconnect) {
  auto a = std::make_unique<VirtualPad>("Pad A", 0x3333, 1);
  auto b = std::make_unique<VirtualPad>("Pad B", 0x4444, 2);
  set_player(0, INPUT_KIND_GAMEPAD);
  set_player(1, INPUT_KIND_GAMEPAD);
  testing::internal::CaptureStdout();
  input_reconfigure_players();
  ASSERT_NE(g_input_slots[0].gamepad, nullptr);
  ASSERT_NE(g_input_slots[1].gamepad, nullptr);
  // Copied into strings because the controllers are closed before the names are compared again.
  std::string name0 = SDL_GameControllerName(g_input_slots[0].gamepad);
  std::string name1 = SDL_GameControllerName(g_input_slots[1].gamepad);
  EXPECT_NE(name0, name1);

  a.reset();
  b.reset();
  // With both devices gone, this pass must drop the old handles; otherwise the slots would still
  // look occupied when the pads return.
  input_open_controllers();
  EXPECT_EQ(g_input_slots[0].gamepad, nullptr);
  // Reconnected in the other order: B first, then A.
  b = std::make_unique<VirtualPad>("Pad B", 0x4444, 2);
  a = std::make_unique<VirtualPad>("Pad A", 0x3333, 1);
  input_open_controllers();
  // The output isn't checked, but the capture has to end here, as gtest allows only one stdout
  // capture at a time.
  testing::internal::GetCapturedStdout();
  ASSERT_NE(g_input_slots[0].gamepad, nullptr);
  ASSERT_NE(g_input_slots[1].gamepad, nullptr);
  EXPECT_EQ(SDL_GameControllerName(g_input_slots[0].gamepad), name0);
  EXPECT_EQ(SDL_GameControllerName(g_input_slots[1].gamepad), name1);
}

TEST_F(GamepadSlots, PortIniMapKeysAndDeadzone) {
  VirtualPad pad("Virtual Pad", 0x5555, 5);
  set_player(0, INPUT_KIND_GAMEPAD);
  g_port_keys["player0.deadzone"] = "500";
  input_reconfigure_players();
  EXPECT_EQ(g_input_slots[0].deadzone, 500);
  g_port_keys["player0.deadzone"] = "-1";
  input_reconfigure_players();
  EXPECT_EQ(g_input_slots[0].deadzone, 0);
  // The device id is known only once a gamepad has been opened, so the map key can be built only
  // after a first reconfigure. A second one then applies it.
  std::string guid = g_input_slots[0].device_guid;
  ASSERT_FALSE(guid.empty());
  g_port_keys["map." + guid + ".cross"] = "b";
  g_port_keys["player0.deadzone"] = "0";
  input_reconfigure_players();
  EXPECT_EQ(g_input_slots[0].gamepad != nullptr, true);
  EXPECT_EQ(input_mapping_row(input_binding_lookup(&g_input_slots[0]), "cross")->bindings, (BL{{BIND_BUTTON, 1}}));
}

}  // namespace
