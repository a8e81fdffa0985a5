/*
 * Checks the path from VRAM to the shown picture: display registers become a geometry, and the
 * geometry picks the pixels that are converted to ARGB, one at a time or by row. Further tests
 * cover the wide surfaces, the screen filter tables, the tracking of changed rows and the hint
 * regions. Much of this state is global, so tests that start from TEST call gpu_test_reset where
 * they need a clean GPU, and several switch their settings off again at the end.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/screen_filter.h"
#include "runtime/bus/memory.h"
#include "tests/gpu/gpu_test_support.h"

using Display = GpuTest;

TEST_F(Display, GeometryCases) {
  struct Case {
    const char* name;
    // The mode bits of GP1 command 08 and the raw window edges, x in video clocks and y in
    // scanlines. For "reset", 3072 - 512 = 2560 clocks at 10 per pixel give 256. For "hres2", 2560
    // / 7 is 365, which comes out as 364, a multiple of 4.
    uint32_t gp1_08, x1, x2, y1, y2;
    int width, height, frame_height, top_offset, top_cut, offset_y;
  } cases[] = {
      {"reset", 0x00, 512, 3072, 16, 256, 256, 240, 240, 0, 0, 0},
      {"pal 24-bit", 0x18, 512, 3072, 10, 300, 256, 280, 288, 0, 10, -3},
      {"pal 15-bit", 0x08, 512, 3072, 10, 300, 256, 280, 280, 0, 0, -3},
      {"hres2", 0x40, 500, 3060, 16, 256, 364, 240, 240, 0, 0, 0},
      {"x1 == x2", 0x01, 600, 600, 16, 256, 320, 240, 240, 0, 0, 0},
      {"y1 == y2", 0x00, 512, 3072, 100, 100, 256, 240, 240, 0, 0, 0},
      {"y1 == y2 480", 0x04, 512, 3072, 100, 100, 256, 480, 480, 0, 0, 0},
      {"640 clamp", 0x03, 0, 4095, 16, 256, 640, 240, 240, 0, 0, 0},
  };
  // Every case writes all three registers, so none depends on the one before. The display is never
  // switched on here, which is why disabled is 1 throughout.
  for (const Case& c : cases) {
    gpu_gp1_write(0x08000000u | c.gp1_08);
    gpu_gp1_write(0x06000000u | (c.x2 << 12) | c.x1);
    gpu_gp1_write(0x07000000u | (c.y2 << 10) | c.y1);
    DisplayGeometry g;
    gpu_get_display_geometry(&g);
    EXPECT_EQ(g.width, c.width) << c.name;
    EXPECT_EQ(g.height, c.height) << c.name;
    EXPECT_EQ(g.frame_height, c.frame_height) << c.name;
    EXPECT_EQ(g.top_offset, c.top_offset) << c.name;
    EXPECT_EQ(g.top_cut, c.top_cut) << c.name;
    EXPECT_EQ(g.screen_offset_y, c.offset_y) << c.name;
    EXPECT_EQ(g.disabled, 1) << c.name;
  }
}

TEST_F(Display, Pixels15BitThroughPresets) {
  // The variable overrides the preset, so a value from the caller's shell would change the
  // expected colours.
  unsetenv("PSX_SCREEN");
  vram_set(0, 0, 0x7FFF);
  vram_set(1, 0, 0x001F);
  vram_set(1020 + 3, 2, 0x03E0);
  vram_set(2, 2, 0x7C00);
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  EXPECT_EQ(gpu_display_pixel_argb(&g, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(gpu_display_pixel_argb(&g, 1, 0), 0xFFFF0000u);
  g.display_x = 1020;
  EXPECT_EQ(gpu_display_pixel_argb(&g, 3, 2), 0xFF00FF00u);
  EXPECT_EQ(gpu_display_pixel_argb(&g, 6, 2), 0xFF0000FFu);  // wraps to column 2
  g.display_x = 0;
  gpu_set_screen_preset(1);
  uint8_t r, gg, b;
  gpu_display_pixel_rgb_vram(&g, 0, 0, &r, &gg, &b);
  EXPECT_EQ(r, 246);
  EXPECT_EQ(gg, 246);
  EXPECT_EQ(b, 246);
  gpu_set_screen_preset(9);  // anything else is preset 0
  gpu_display_pixel_rgb_vram(&g, 0, 0, &r, &gg, &b);
  EXPECT_EQ(r, 255);
}

// A whole row converted at once gives what the pixel conversion gives, across
// the right edge of VRAM, the last row and a screen preset.
TEST_F(Display, Rows15BitMatchThePixelConversion) {
  unsetenv("PSX_SCREEN");
  uint32_t seed = 12345;
  for (int y = 0; y < 512; y += 3)
    for (int x = 0; x < 1024; x++) {
      seed = seed * 1103515245u + 12345u;
      vram_set(x, y, (uint16_t)(seed >> 16));
    }
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  // The second case crosses both edges: columns 900 to 1267 pass 1024, and six rows from 510 pass
  // 512. The third starts on the last column.
  struct Case {
    int preset, display_x, display_y, width;
  } cases[] = {{0, 0, 0, 320}, {0, 900, 510, 368}, {0, 1023, 3, 640}, {1, 700, 255, 640}, {2, 5, 9, 256}};
  for (const Case& c : cases) {
    // One extra element holds a marker that shows whether a conversion writes past the requested
    // width.
    std::vector<uint32_t> row((size_t)c.width + 1, 0xDEADBEEFu);
    gpu_set_screen_preset(c.preset);
    g.display_x = c.display_x;
    g.display_y = c.display_y;
    int wrong = 0;
    for (int y = 0; y < 6; y++) {
      gpu_convert_display_row_15bit(&g, y, row.data(), c.width);
      for (int x = 0; x < c.width; x++) wrong += row[x] != gpu_display_pixel_argb(&g, x, y);
      EXPECT_EQ(row[c.width], 0xDEADBEEFu) << "nothing past the count";
    }
    EXPECT_EQ(wrong, 0) << "preset " << c.preset << " at " << c.display_x << "," << c.display_y;
  }
  gpu_set_screen_preset(0);
}

TEST_F(Display, Pixels24Bit) {
  uint8_t* bytes = (uint8_t*)gpu_vram_base();
  for (int i = 0; i < 12; i++) bytes[i] = (uint8_t)(i + 1);
  bytes[2045] = 7;
  bytes[2046] = 8;
  bytes[2047] = 9;
  gpu_gp1_write(0x08000010);
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  EXPECT_EQ(gpu_display_pixel_argb(&g, 1, 0), 0xFF040506u);
  g.display_x = 1022;  // c = 3x + 2044
  // 1022 columns are 2044 bytes, so pixel 0 takes bytes 2044 to 2046 and just fits in the
  // 2048-byte row. Pixel 1 would need 2047 to 2049; it becomes black instead of mixing in the 9
  // stored at 2047.
  EXPECT_EQ(gpu_display_pixel_argb(&g, 0, 0), 0xFF000000u | (bytes[2044] << 16) | (7u << 8) | 8u);
  EXPECT_EQ(gpu_display_pixel_argb(&g, 1, 0), 0xFF000000u);
  uint32_t row[4];
  gpu_convert_display_row_24bit(&g, 0, row, 4);
  EXPECT_EQ(row[0], 0xFF000000u | (bytes[2044] << 16) | (7u << 8) | 8u);
  EXPECT_EQ(row[1], 0xFF000000u);
  // Now even the first pixel needs bytes 2046 to 2048, so the whole row is black.
  g.display_x = 1023;
  gpu_convert_display_row_24bit(&g, 0, row, 4);
  for (uint32_t w : row) EXPECT_EQ(w, 0xFF000000u);
  g.display_x = 0;
  gpu_convert_display_row_24bit(&g, 0, row, 2);
  EXPECT_EQ(row[0], 0xFF010203u);
  EXPECT_EQ(row[1], 0xFF040506u);
}

TEST_F(Display, Depth24ValidWidth) {
  EXPECT_EQ(gpu_depth24_valid_width(0, 320), 320);  // 15-bit display
  gpu_gp1_write(0x08000010);
  EXPECT_EQ(gpu_depth24_valid_width(0, 320), 0);
  // The extent counts 16-bit columns, and a 24-bit pixel takes one and a half: 480 columns hold
  // 320 pixels, and 100 hold 66 whole ones.
  g_gpu.regs.depth24_extent = 480;
  EXPECT_EQ(gpu_depth24_valid_width(0, 320), 320);
  g_gpu.regs.depth24_extent = 100;
  EXPECT_EQ(gpu_depth24_valid_width(0, 320), 66);
  // A 24-bit upload of 256 or more columns raises the extent.
  g_gpu.regs.depth24_extent = 0;
  std::vector<uint32_t> words = {0xA0000000u, vtx(0, 0), 0x00010100};
  // 256 columns by one row are 256 halfwords, or 128 data words after the three header words.
  words.resize(3 + 128, 0);
  gp0_words(words);
  EXPECT_EQ(g_gpu.regs.depth24_extent, 256u);
}

TEST_F(Display, RenderDisplaySlots) {
  vram_set(1020, 0, 0x7FFF);
  vram_set(0, 0, 0x8000);
  vram_set(1, 0, 0x001F);
  uint32_t out[8];
  EXPECT_EQ(soft_render_display(out, sizeof out, 1020, 0, 8, 1), 8);
  // Four columns remain before the right edge, so out[4] is column 0. Its 0x8000 has only the mask
  // bit set and shows as opaque black.
  EXPECT_EQ(out[0], 0xFFFFFFFFu);
  EXPECT_EQ(out[4], 0xFF000000u);
  EXPECT_EQ(out[5], 0xFFFF0000u);
  EXPECT_EQ(soft_render_display(out, sizeof out, 0, 0, 0, 1), 0);
}

TEST_F(Display, WideSurfaces) {
  soft_wide_configure(400, 40);
  uint16_t* a = soft_wide_surface(0);
  ASSERT_NE(a, nullptr);
  soft_wide_configure(400, 40);
  EXPECT_EQ(soft_wide_surface(0), a);  // kept
  soft_wide_fill_rows(0, 0, 512, 0x1F);
  soft_wide_fill_bars(0, 500, 12, 0x7C00, 3);
  std::vector<uint32_t> out(400 * 20);
  EXPECT_EQ(soft_render_wide_display(out.data(), 400 * 4, 0, 500, 20), 400 * 20);
  // Row 19 would be 519. Had it wrapped to row 7, column 0 would show the 0x1F fill, as the bars
  // start at row 500.
  EXPECT_EQ(out[19 * 400 + 0], soft_convert_pixel(0x7C00));    // row 511 repeated
  EXPECT_EQ(out[19 * 400 + 200], soft_convert_pixel(0x1F));
  std::vector<uint32_t> full(400 * 512);
  uint32_t w = 7, h = 7;
  // A buffer one pixel too small is refused, and w and h keep their old values.
  EXPECT_EQ(soft_wide_dump_full(full.data(), 400 * 512 - 1, &w, &h, 0), 0);
  EXPECT_EQ(w, 7u);
  EXPECT_EQ(soft_wide_dump_full(full.data(), 400 * 512, &w, &h, 0), 400 * 512);
  EXPECT_EQ(w, 400u);
  EXPECT_EQ(h, 512u);
  for (int k = 1; k <= 3; k++) EXPECT_NE(soft_wide_surface(k * 100), nullptr);
  // A fifth display start still gets a surface: the one used longest ago
  // (display x 0 was used last by the dump above, so 100 goes).
  soft_wide_surface(200);
  soft_wide_surface(300);
  soft_wide_surface(0);
  uint16_t* fifth = soft_wide_surface(500);
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(fifth[0], 0);
  EXPECT_EQ(soft_render_wide_display(out.data(), 400 * 4, 100, 0, 1), 0);
  EXPECT_EQ(soft_render_wide_display(out.data(), 400 * 4, 0, 0, 1), 400);
  // Another width discards the existing surfaces, so display start 0 has nothing to render until
  // one is made again.
  soft_wide_configure(420, 40);
  EXPECT_EQ(soft_render_wide_display(out.data(), 420 * 4, 0, 0, 1), 0);  // dropped
  soft_wide_configure(0, 0);
}

TEST_F(Display, WidePassShiftsAndBackdrops) {
  soft_set_draw_area(0, 0, 1023, 511);
  soft_wide_configure(400, 40);
  soft_wide_begin(0);
  // The margin of 40 shifts x = 10 to column 50 of the surface, while y stays the same.
  soft_draw_rect(10, 5, 2, 1, 0x1F);
  soft_draw_rect(0, 6, 320, 1, 0x3E0);  // whole 4:3 width: backdrop across the surface
  soft_wide_end();
  const uint16_t* s = soft_wide_surface(0);
  EXPECT_EQ(s[5 * 400 + 50], 0x1F);
  EXPECT_EQ(s[5 * 400 + 49], 0);
  EXPECT_EQ(s[6 * 400 + 0], 0x3E0);
  EXPECT_EQ(s[6 * 400 + 399], 0x3E0);
  soft_wide_configure(0, 0);
}

TEST(ScreenFilter, PresetAnchorsAndNames) {
  int id = -1;
  EXPECT_EQ(screen_filter_from_name("Raw", &id), 0);
  EXPECT_EQ(screen_filter_from_name(nullptr, &id), 0);
  EXPECT_EQ(screen_filter_from_name("trinitron", &id), 1);
  EXPECT_EQ(id, 3);
  // Presets 1 to 3 lift black to a grey, which their tables must reproduce exactly. In preset 0 a
  // 5-bit 16 widens to 16 * 8 + 16 / 4 = 132.
  struct Case {
    int preset;
    uint16_t colour;
    int r, g, b;
  } cases[] = {{1, 0, 13, 13, 13}, {2, 0, 29, 29, 29}, {3, 0, 7, 7, 7}, {1, 0x7FFF, 246, 246, 246},
               {0, 0x7FFF, 255, 255, 255}, {0, 0x0010, 132, 0, 0}};
  for (const Case& c : cases) {
    ScreenFilterParams p{c.preset, -1.0, 0};
    uint8_t* t = screen_filter_build(&p);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(screen_filter_is_identity(t), c.preset == 0 ? 1 : 0);
    uint8_t r, g, b;
    screen_filter_lookup(t, c.colour, &r, &g, &b);
    EXPECT_EQ(r, c.r) << c.preset << " " << c.colour;
    EXPECT_EQ(g, c.g) << c.preset << " " << c.colour;
    EXPECT_EQ(b, c.b) << c.preset << " " << c.colour;
    screen_filter_free(t);
  }
}

// Runs in a child process, so the variable does not reach other tests. Preset 1 would turn black
// into 13; a red of 0 therefore proves that the environment won, and exit code 3 reports it.
static void raw_env_child() {
  setenv("PSX_SCREEN", "raw", 1);
  gpu_test_reset();
  vram_set(0, 0, 0);
  gpu_set_screen_preset(1);
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  uint8_t r = 1, gg = 1, b = 1;
  gpu_display_pixel_rgb_vram(&g, 0, 0, &r, &gg, &b);
  exit(r == 0 ? 3 : 4);
}

TEST(ScreenFilter, EnvironmentRawWins) {
  // This style starts the test binary afresh for the child, so a setting already read by an
  // earlier test cannot carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(raw_env_child(), ::testing::ExitedWithCode(3), "");
}

TEST(DirtyRows, TrackingAndCounts) {
  gpu_test_reset();
  gpu_vram_dirty_set_tracking(0);
  EXPECT_EQ(gpu_vram_dirty_count(), 512);
  gpu_vram_dirty_set_tracking(1);
  gpu_vram_dirty_reset();
  EXPECT_EQ(gpu_vram_dirty_count(), 0);
  // Rows wrap at 512: 510, 511, 0 and 1 are marked. The 600-row mark below counts each row once
  // and stops at 512.
  gpu_mark_vram_rect_dirty(0, 510, 4, 4);
  EXPECT_EQ(gpu_vram_dirty_count(), 4);
  EXPECT_TRUE(gpu_vram_dirty_bitmap()[0] & 3);
  gpu_mark_vram_rect_dirty(0, 0, 1, 600);
  EXPECT_EQ(gpu_vram_dirty_count(), 512);
  gpu_vram_dirty_reset();
  // Drawing marks its rows.
  soft_set_draw_area(0, 0, 1023, 511);
  soft_draw_rect(0, 100, 2, 3, 1);
  EXPECT_EQ(gpu_vram_dirty_count(), 3);
  gpu_vram_dirty_set_tracking(0);
}

TEST(HintRegions, TagAndHeader) {
  gpu_test_reset();
  gpu_hint_regions_clear();
  g_mem.high_ram_used = HIGH_RAM_AREA_SIZE;  // the enhancement area is full
  EXPECT_EQ(gpu_hint_register_region(100, 4), 0u);  // allocation failed
  g_mem.high_ram_used = 0;
  EXPECT_EQ(gpu_hint_register_region(39, 4), 0u);
  ASSERT_EQ(gpu_hint_register_region(100, 4), 0x80800000u);
  // The tag is built from the top bytes of words 3 and 6, the later one high: 0xAB and 0xCD give
  // 0xCDAB.
  uint32_t words[9] = {0x34000000u, 0, 0, 0xAB000000u, 0, 0, 0xCD000000u, 0, 0};
  // Nine words are 36 bytes, so this packet ends exactly at the end of the region; one byte
  // further on it is refused.
  EXPECT_EQ(gpu_hint_tag_packet(0x80800000u + 100 - 36, words, 9), 0xCDABu);
  EXPECT_EQ(gpu_hint_tag_packet(0x80800000u + 100 - 35, words, 9), 0u);
  EXPECT_EQ(gpu_hint_tag_packet(0x80800000u, words, 8), 0u);
  words[0] = 0x30000000u;
  EXPECT_EQ(gpu_hint_tag_packet(0x80800000u, words, 9), 0u);
  // Header: magic, three weights in (0, 1], six finite positions.
  auto put = [](uint32_t a, float f) {
    uint32_t w;
    memcpy(&w, &f, 4);
    test_services.memory[a] = w;
  };
  const uint32_t a = 0x80800000u;
  // The header follows directly after the 36 packet bytes: magic at 36, weights at 40 to 48,
  // positions from 52 to 72.
  test_services.memory[a + 36] = kHintMagic;
  put(a + 40, 1.0f);
  put(a + 44, 0.5f);
  put(a + 48, 0.25f);
  for (int k = 0; k < 6; k++) put(a + 52 + 4 * k, (float)(k * 10));
  float q[3], pos[6];
  ASSERT_EQ(gpu_hint_read(a, q, pos), 1);
  EXPECT_EQ(q[1], 0.5f);
  EXPECT_EQ(pos[5], 50.0f);
  put(a + 44, 0.0f);
  EXPECT_EQ(gpu_hint_read(a, q, pos), 0);
  // The weight is made valid again first, so the next refusal can come only from the position.
  // 4096 is finite, which shows that positions are also limited in size.
  put(a + 44, 0.5f);
  put(a + 60, 4096.0f);
  EXPECT_EQ(gpu_hint_read(a, q, pos), 0);
}
