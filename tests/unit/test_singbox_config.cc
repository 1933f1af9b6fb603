#include "core/singbox_config.h"

#include <gtest/gtest.h>

#include "config_fixtures.h"

namespace zolvo {
namespace {

TEST(SingboxConfig, FirstAttemptMatchesGolden) {
  EXPECT_EQ(singboxConfig("zolvovpn-tun", test::kLogin).dump(), test::golden("singbox.json"));
}

TEST(SingboxConfig, RetryNameReplacesOnlyTheInterfaceName) {
  Json expected = Json::parse(test::golden("singbox.json"));
  expected["inbounds"][0]["interface_name"] = "zolvovpn-40213";
  EXPECT_EQ(singboxConfig("zolvovpn-40213", test::kLogin).dump(), expected.dump());
}

TEST(SingboxConfig, AMarkGoesOnEveryConnectionSingBoxMakes) {
  Json expected = Json::parse(test::golden("singbox.json"));
  Json route = {{"auto_detect_interface", true}, {"default_mark", 31350}};
  for (const auto& [key, value] : expected["route"].items()) route[key] = value;
  expected["route"] = route;
  EXPECT_EQ(singboxConfig("zolvovpn-tun", test::kLogin, 31350).dump(), expected.dump());
}

}  // namespace
}  // namespace zolvo
