// The demo's owner as the client tests start it.
#pragma once

#include "tests/support/qvprocess.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qvtest {

// Starts the demo's owner, which serves the simulated driver's channels 0,1 of SimDev1, and waits
// until it says that it serves.
inline std::unique_ptr<HelperProcess> startDemoOwner() {
    const std::string program =
        std::filesystem::relative(std::string(QV_EXAMPLES_DIR) + "/demo_owner", QV_TEST_HELPER_DIR).string();
    auto owner = std::make_unique<HelperProcess>(program, std::vector<std::string>{});
    std::string line;
    for (int i = 0; i < 3 && line.find("ready") == std::string::npos; ++i) {
        line = owner->readLine();
    }
    EXPECT_NE(std::string::npos, line.find("ready")) << line;
    return owner;
}

}  // namespace qvtest
