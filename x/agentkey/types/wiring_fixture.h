#pragma once
// Test fixture: the process-wide spend registry and hook slots empty before and after each test,
// and a chain test host with one block open for the contexts the rules and hooks take.

#include <gtest/gtest.h>

#include "testing/chain_host/chain_host.h"
#include "x/agentkey/types/spend_registry.h"

namespace korvel::agentkey::testing {

class WiringTest : public ::testing::Test {
 protected:
  WiringTest() {
    AgentKeyWiring::ResetProcess();
    EXPECT_TRUE(host_.initChain());
    EXPECT_TRUE(host_.beginBlock({.timeUnix = 1'700'000'100}));
  }
  ~WiringTest() override { AgentKeyWiring::ResetProcess(); }

  chain::Context ctx() { return host_.blockContext(); }
  AgentKeyWiring& wiring() { return AgentKeyWiring::Process(); }

  ::korvel::testing::ChainHost host_;
};

}  // namespace korvel::agentkey::testing
