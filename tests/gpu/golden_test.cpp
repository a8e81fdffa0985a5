// Golden-VRAM scenes on the software back end: the resulting VRAM's CRC-32
// is compared with a reviewed golden file, at internal scale 1 and 2.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/gpu/golden_scenes.h"
#include "tests/gpu/gpu_test_support.h"

class Golden : public ::testing::TestWithParam<GoldenScene> {};

TEST_P(Golden, Scale1) {
  gpu_test_reset(1);
  GetParam().build();
  check_golden(GetParam().name, gpu_vram_base(), 1024, 512);
}

TEST_P(Golden, Scale2MatchesScale1AndGolden) {
  gpu_test_reset(1);
  GetParam().build();
  std::vector<uint16_t> one(gpu_vram_base(), gpu_vram_base() + 1024 * 512);
  gpu_test_reset(2);
  GetParam().build();
  // The 1x VRAM does not depend on the scale.
  EXPECT_TRUE(std::equal(one.begin(), one.end(), gpu_vram_base()));
  check_golden(std::string(GetParam().name) + "_2x", soft_scaled_vram(), 2048, 1024);
}

INSTANTIATE_TEST_SUITE_P(Scenes, Golden, ::testing::ValuesIn(kGoldenScenes, kGoldenScenes + kGoldenSceneCount),
                         [](const ::testing::TestParamInfo<GoldenScene>& info) { return std::string(info.param.name); });
