// Host pad state setters and getters.
#include <gtest/gtest.h>

#include "tests/sio/sio_driver.h"

namespace {

class PadStateTest : public ::testing::Test {
 protected:
  void SetUp() override { drv_reset(); }
};

TEST_F(PadStateTest, ResetLeavesPortsDisconnectedUntilConfigured) {
  EXPECT_FALSE(pad_connected(0));
  EXPECT_FALSE(pad_connected(1));
  EXPECT_EQ(pad_buttons(0), 0xFFFF);
  pad_reset_all(2);
  EXPECT_TRUE(pad_connected(0));
  EXPECT_TRUE(pad_connected(1));
  EXPECT_EQ(pad_type(1), PAD_DIGITAL);
}

TEST_F(PadStateTest, NegconTypeChangeClearsGameConfigurationAtOnce) {
  pad_set_connected(1, 1);
  pad_set_analog_state(1, 1, 0x80, 0x80, 0x80, 0x80);
  g_sio.pad_ports[1].rumble_map[0] = 0;
  g_sio.pad_ports[1].rumble_small = 0x40;
  g_sio.pad_ports[1].config_mode = 1;
  pad_set_type(1, PAD_NEGCON, 0x80, 0x80, 0x80, 0x80);
  EXPECT_EQ(g_sio.pad_ports[1].rumble_map[0], 0xFF);
  uint8_t s = 1, l = 1;
  pad_rumble_state(1, &s, &l);
  EXPECT_EQ(s, 0);
  EXPECT_FALSE(g_sio.pad_ports[1].config_mode);
  // An analog state on a NeGcon port crosses the boundary back.
  g_sio.pad_ports[1].mode_locked = 1;
  pad_set_analog_state(1, 1, 0x80, 0x80, 0x80, 0x80);
  EXPECT_FALSE(pad_mode_locked(1));
  EXPECT_EQ(pad_type(1), PAD_ANALOG);
}

// The player's multitap-analog choice is a switch of its own: any non-zero
// value turns it on, and neither a serial-port reset nor a pad reset drops it.
TEST_F(PadStateTest, MultitapAnalogSwitchSurvivesResets) {
  pad_set_multitap_analog(5);
  EXPECT_EQ(pad_multitap_analog(), 1);
  sio_reset();
  pad_reset_all(2);
  EXPECT_EQ(pad_multitap_analog(), 1);
  pad_set_multitap_analog(0);
  EXPECT_EQ(pad_multitap_analog(), 0);
  sio_reset();
  EXPECT_EQ(pad_multitap_analog(), 0);
}

TEST_F(PadStateTest, RequestsAndBadArguments) {
  pad_request_type(0, 7);  // out of range: digital, already the type
  EXPECT_EQ(g_sio.pad_ports[0].requested_type, 0xFF);
  pad_set_analog_state(0, 1, 0x80, 0x80, 0x80, 0x80);
  pad_request_type(0, 7);
  EXPECT_EQ(g_sio.pad_ports[0].requested_type, PAD_DIGITAL);
  pad_request_type(0, PAD_JOGCON);
  g_sio.pad_ports[0].config_capable = 0;
  pad_request_type(0, PAD_JOGCON);
  EXPECT_TRUE(g_sio.pad_ports[0].config_capable);
  uint8_t ax[4];
  pad_axes(5, ax);
  EXPECT_EQ(std::vector<uint8_t>(ax, ax + 4), (std::vector<uint8_t>{0x80, 0x80, 0x80, 0x80}));
  pad_set_buttons(-1, 0);
  pad_set_axes(2, 0, 0, 0, 0);
  EXPECT_EQ(pad_buttons(7), 0xFFFF);
  EXPECT_EQ(pad_type(2), 0);
  pad_set_config_capable(0, 0);
  EXPECT_FALSE(g_sio.pad_ports[0].config_capable);
}

}  // namespace
