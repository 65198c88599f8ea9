#pragma once

// A fixture whose tests share one loopback hub for their suite (the server starts once: making its
// certificate and starting Python take most of a second). Each test starts with no lies scripted and
// an empty request log, and is skipped, saying why, where the hub could not start.

#include "Vardel/modelstore/hub_pins.h"
#include "hub_test_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

namespace vardel::test {

class SharedHubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        serverFolder_ = new TemporaryFolder();
        server_ = new HubTestServer(serverFolder_->root() / "hub");
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        delete serverFolder_;
        serverFolder_ = nullptr;
    }

    // A fixture's own SetUp calls this first and returns when the test was skipped.
    void SetUp() override
    {
        if (!server_->running()) GTEST_SKIP() << server_->problem();
        server_->setLies(nlohmann::json::object());
        server_->clearLog();
    }

    // The loopback hub as the program reaches it: its address, its certificate, a 20 s timeout.
    static HubAccess hubAccess()
    {
        HubAccess hub;
        hub.endpoint = server_->address();
        hub.certificateBundle = server_->certificate();
        hub.timeout = std::chrono::milliseconds(20000);
        return hub;
    }

    static inline TemporaryFolder* serverFolder_ = nullptr;
    static inline HubTestServer* server_ = nullptr;
};

}  // namespace vardel::test
