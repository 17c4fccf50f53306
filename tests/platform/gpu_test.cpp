// Whether the machine renders in hardware, read from the DRM device folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gpu.hpp"
#include "support/files.hpp"
#include "support/scratch_env.hpp"

namespace {

using tessavo::platform::has_render_node;

// When folder_exists is false the path is never created, so has_render_node is also checked
// against a folder that is missing. Each device is created as an empty regular file.
struct DriCase {
  std::string name;
  bool folder_exists;
  std::vector<std::string> devices;
  bool expected;
};

class RenderNodeTest : public ::testing::TestWithParam<DriCase> {};

// Only entry names decide the result: renderD128 or renderD129 counts as a render node, while
// card0 alone does not.
TEST_P(RenderNodeTest, FindsARenderNodeOnlyWhereOneIs) {
  const auto& param = GetParam();
  tessavo::testing::ScratchDir scratch;
  const auto dri = scratch / "dri";
  if (param.folder_exists) std::filesystem::create_directories(dri);
  for (const auto& device : param.devices) tessavo::testing::write_file(dri / device, "");
  EXPECT_EQ(has_render_node(dri), param.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RenderNodeTest,
    ::testing::Values(DriCase{"NoDriFolder", false, {}, false},
                      DriCase{"EmptyFolder", true, {}, false},
                      DriCase{"DisplayCardOnly", true, {"card0"}, false},
                      DriCase{"RenderNode", true, {"card0", "renderD128"}, true},
                      DriCase{"SecondRenderNodeOnly", true, {"renderD129"}, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
