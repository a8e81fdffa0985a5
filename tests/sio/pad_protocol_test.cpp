// Controller packets at register level, per controller type.
#include <gtest/gtest.h>

#include "tests/sio/sio_driver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both ports start with a connected digital pad, because drv_reset alone leaves them empty. Tests
// that need another controller type change it themselves.
class PadProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drv_reset();
    pad_set_connected(0, 1);
    pad_set_connected(1, 1);
  }
};

TEST_F(PadProtocolTest, DigitalPollAcknowledgesAllButLastByte) {
  // A pressed button is a 0 bit. These two clear bits 3 and 14, giving 0xBFF7, which goes out low
  // byte first as 0xF7, 0xBF.
  pad_set_buttons(0, (uint16_t)~(PAD_BTN_CROSS | PAD_BTN_START));
  std::vector<bool> acks;
  Bytes in = drv_packet(0, {0x01, 0x42, 0x00, 0x00, 0x00}, &acks);
  EXPECT_EQ(in, (Bytes{0xFF, 0x41, 0x5A, 0xF7, 0xBF}));
  EXPECT_EQ(acks, (std::vector<bool>{true, true, true, true, false}));
}

TEST_F(PadProtocolTest, AnalogPollSendsRightStickThenLeftStick) {
  // The arguments give the left stick first, the reply sends the right one first. That is why
  // 0x80, 0x80 precedes 0x00, 0x00 below.
  pad_set_analog_state(0, 1, 0x00, 0x00, 0x80, 0x80);
  std::vector<bool> acks;
  Bytes in = drv_packet(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, &acks);
  EXPECT_EQ(in, (Bytes{0xFF, 0x73, 0x5A, 0xFF, 0xFF, 0x80, 0x80, 0x00, 0x00}));
  EXPECT_FALSE(acks.back());
  EXPECT_TRUE(acks[7]);
}

TEST_F(PadProtocolTest, PortTwoAndUnconnectedPort) {
  pad_set_buttons(1, 0xFFFE);
  EXPECT_EQ(drv_packet(1, {0x01, 0x42, 0, 0, 0}), (Bytes{0xFF, 0x41, 0x5A, 0xFE, 0xFF}));
  pad_set_connected(1, 0);
  std::vector<bool> acks;
  EXPECT_EQ(drv_packet(1, {0x01, 0x42}, &acks), (Bytes{0xFF, 0xFF}));
  EXPECT_FALSE(acks[0]);
}

TEST_F(PadProtocolTest, ConfigModeAnswersF3WithAxesEvenForDigital) {
  pad_set_axes(0, 0x10, 0x20, 0x30, 0x40);
  // Byte 3 of command 0x43 is the switch: 1 enters configuration mode, 0 leaves it. The pad is
  // digital here, so the entering packet has only 5 bytes.
  drv_packet(0, {0x01, 0x43, 0x00, 0x01, 0x00});
  EXPECT_TRUE(g_sio.pad_ports[0].config_mode);
  Bytes in = drv_packet(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  // The ID is 0xF3 and the packet has full length even though the pad is digital. The stick values
  // set above appear, right stick first.
  EXPECT_EQ(in, (Bytes{0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0x30, 0x40, 0x10, 0x20}));
  // Status query in configuration mode, digital pad: a = 0.
  EXPECT_EQ(drv_packet(0, {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}),
            (Bytes{0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00}));
  // Unsupported configuration command: silence.
  std::vector<bool> acks;
  EXPECT_EQ(drv_packet(0, {0x01, 0x48, 0}, &acks), (Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(acks[1]);
  // Leave configuration mode.
  drv_packet(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0});
  EXPECT_FALSE(g_sio.pad_ports[0].config_mode);
}

TEST_F(PadProtocolTest, SetModeLocksAnalogAndGatesHostRequests) {
  drv_packet(0, {0x01, 0x43, 0x00, 0x01, 0x00});
  // The parameter 0x01 selects analog and 0x03 locks that choice.
  drv_packet(0, {0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0});
  EXPECT_EQ(g_sio.pad_ports[0].type, PAD_ANALOG);
  EXPECT_TRUE(pad_mode_locked(0));
  drv_packet(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0});
  pad_request_type(0, PAD_DIGITAL);
  // Host requests take effect when a packet starts, so a poll is needed before the type can be
  // checked.
  drv_packet(0, {0x01, 0x42, 0, 0, 0});
  EXPECT_EQ(g_sio.pad_ports[0].type, PAD_ANALOG);  // locked: stays analog
  pad_request_type(0, PAD_NEGCON);
  // The NeGcon request is applied within this packet, as its ID 0x23 already shows, and it
  // releases the lock that held back the digital request.
  EXPECT_EQ(drv_packet(0, {0x01, 0x42, 0})[1], 0x23);  // crosses the NeGcon boundary
  EXPECT_FALSE(pad_mode_locked(0));
}

TEST_F(PadProtocolTest, HostRequestWaitsForEndOfConfigMode) {
  drv_packet(0, {0x01, 0x43, 0x00, 0x01, 0x00});
  pad_request_type(0, PAD_ANALOG);
  // A packet inside configuration mode must not apply the pending request, or the type would
  // change under the game while it is configuring the pad.
  drv_packet(0, {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(g_sio.pad_ports[0].type, PAD_DIGITAL);
  drv_packet(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(g_sio.pad_ports[0].type, PAD_DIGITAL);  // applied only at the next packet
  EXPECT_EQ(drv_packet(0, {0x01, 0x42, 0})[1], 0x73);
}

TEST_F(PadProtocolTest, ModeSwitchBlocked) {
  pad_set_mode_switch_blocked(1);
  // With switching blocked, 0x43 gets a full-length 0xF3 reply of zeros but the mode isn't
  // entered. Status query 0x45 is still answered, and 0x44 meets silence.
  EXPECT_EQ(drv_packet(0, {0x01, 0x43, 0x00, 0x01, 0, 0, 0, 0, 0}),
            (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(g_sio.pad_ports[0].config_mode);
  EXPECT_EQ(drv_packet(0, {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}),
            (Bytes{0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00}));
  EXPECT_EQ(drv_packet(0, {0x01, 0x44, 0})[1], 0xFF);
}

TEST_F(PadProtocolTest, RumbleMapDrivesMotors) {
  pad_set_analog_state(0, 1, 0x80, 0x80, 0x80, 0x80);
  drv_packet(0, {0x01, 0x43, 0x00, 0x01, 0x00, 0, 0, 0, 0});
  // The map ties poll bytes to motors: 0x00 in the first position makes byte 3 drive the small
  // motor, 0x01 in the second makes byte 4 drive the large one. The reply carries the map as it
  // was before this command.
  Bytes map_reply = drv_packet(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(map_reply, (Bytes{0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));  // old map
  drv_packet(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0});
  drv_packet(0, {0x01, 0x42, 0x00, 0x7F, 0xC0, 0, 0, 0, 0});
  uint8_t small = 0, large = 0;
  pad_rumble_state(0, &small, &large);
  EXPECT_EQ(small, 0x7F);
  EXPECT_EQ(large, 0xC0);
  // Disconnecting stops both motors, so a pulled pad doesn't leave the host rumbling.
  pad_set_connected(0, 0);
  pad_rumble_state(0, &small, &large);
  EXPECT_EQ(small, 0);
  EXPECT_EQ(large, 0);
}

TEST_F(PadProtocolTest, JogconReportsDialAndDirection) {
  pad_set_type(0, PAD_JOGCON, 0x80, 0x80, 0x80, 0x80);
  Bytes a = drv_packet(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(a[1], 0xE3);
  pad_set_axes(0, 0x90, 0x80, 0x80, 0x80);
  Bytes b = drv_packet(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  // The dial is a signed 16-bit offset, low byte first: 0x90 - 0x80 = 0x0010, with direction 1.
  EXPECT_EQ(b[5], 0x10);
  EXPECT_EQ(b[6], 0x00);
  EXPECT_EQ(b[7] & 0x0F, 1);
  pad_set_axes(0, 0x70, 0x80, 0x80, 0x80);
  Bytes c = drv_packet(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  // The offset is taken from the starting 0x80, not from the previous poll: 0x70 - 0x80 = -0x10,
  // sent as 0xFFF0. Against the last position it would have been -0x20.
  EXPECT_EQ(c[5], 0xF0);
  EXPECT_EQ(c[6], 0xFF);
  EXPECT_EQ(c[7] & 0x0F, 2);
  // Config status of a JogCon and its parameter-filled 0x46 answer.
  drv_packet(0, {0x01, 0x43, 0x00, 0x01, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(drv_packet(0, {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}),
            (Bytes{0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00}));
  EXPECT_EQ(drv_packet(0, {0x01, 0x46, 0x00, 0x01, 0, 0, 0, 0, 0}),
            (Bytes{0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x01, 0x01, 0x14}));
}

TEST_F(PadProtocolTest, NegconAnswersOnlyPoll) {
  pad_set_type(1, PAD_NEGCON, 0x44, 0x80, 0x80, 0x80);
  pad_set_negcon(1, 0x11, 0x22, 0x33);
  pad_set_buttons(1, 0xFFF7);
  // The last four bytes are the first axis (0x44) followed by the three values from
  // pad_set_negcon, in argument order.
  EXPECT_EQ(drv_packet(1, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}),
            (Bytes{0xFF, 0x23, 0x5A, 0xF7, 0xFF, 0x44, 0x11, 0x22, 0x33}));
  std::vector<bool> acks;
  // The NeGcon still sends its ID for a command it doesn't support, then withholds the acknowledge
  // and goes silent.
  EXPECT_EQ(drv_packet(1, {0x01, 0x43, 0x00}, &acks), (Bytes{0xFF, 0x23, 0xFF}));
  EXPECT_FALSE(acks[1]);
}

}  // namespace
