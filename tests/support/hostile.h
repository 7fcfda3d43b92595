// The hostile gateway (tests/hostile/hostile_gateway.py) as a test's gateway:
// for the targets that define HOSTILE_GATEWAY, its path.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/gateway_process.h"

#ifndef HOSTILE_GATEWAY
#error "HOSTILE_GATEWAY names the hostile gateway's script"
#endif

namespace velkora::testing {

// A GatewayTest whose gateway is the hostile one; the record closes before the
// gateway stops.
class HostileGatewayTest : public GatewayTest {
 protected:
  // Starts the hostile gateway with args on socket_ and opens gateway_ to it.
  void ConnectHostile(std::vector<std::string> args) {
    hostile_.emplace(HOSTILE_GATEWAY, socket_, dir_ / "hostile", std::move(args));
    ASSERT_TRUE(hostile_->Start()) << "the hostile gateway did not start";
    OpenRecord();
  }
  void TearDown() override {
    GatewayTest::TearDown();
    hostile_.reset();
  }

  std::optional<GatewayProcess> hostile_;
};

}  // namespace velkora::testing
