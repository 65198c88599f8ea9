/*
 * Checks how a typed server address becomes a ComfyUIEndpoint and how a ComfyUIConnectionGrant
 * governs the work run under it. The endpoint tests go from host normalisation through the
 * loopback and plaintext rules to make, which applies them, and end with the URLs built from the
 * result. The grant tests follow run and revoke: a revocation stops the token given to a running
 * operation, and run then throws connectionRevoked instead of returning a value. A stop from the
 * caller reaches the operation too but leaves the grant usable.
 */
#include "comfyui-client/comfyui_connection_grant.h"
#include "comfyui-client/comfyui_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace comfyui {
namespace {

using Failure = ComfyUIEndpoint::Failure;

struct HostCase {
    std::string typed;
    std::optional<std::string> normalized;
};

TEST(ComfyUIEndpointTest, NormalisesOrRejectsHosts) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 4 labels of 63 and one of 1 with dots: 63*4 + 1 + 4 = 257; build 253 and 254 exactly.
    const std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd');
    // The extra letter takes the last label from 61 to 62 characters, still within the label limit
    // of 63, so it is the total of 254 that gets this name refused.
    const std::string name254 = name253 + "e";
    const std::vector<HostCase> cases = {
        {"  LocalHost. \n", "localhost"},
        {"[::1]", "::1"},
        {"[FD00::5]", "fd00::5"},
        {"::FFFF:127.0.0.1", "::ffff:127.0.0.1"},
        {"fe80::1", "fe80::1"},
        {"fe80::1%en0", std::nullopt},
        {"[fe80::1%en0]", std::nullopt},
        {"[::1", std::nullopt},
        {"[not-v6]", std::nullopt},
        {"http://studio", std::nullopt},
        {"studio:8188", std::nullopt},
        {"user@studio", std::nullopt},
        {"studio/path", std::nullopt},
        {"stu dio", std::nullopt},
        {"st\xC3\xBC" "dio", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"a..b", std::nullopt},
        {".", std::nullopt},
        {label63 + ".local", label63 + ".local"},
        {label64 + ".local", std::nullopt},
        {name253, name253},
        {name254, std::nullopt},
        {"10.0.0.256", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4a", "1.2.3.4a"},
        {"192.168.1.20", "192.168.1.20"},
        {"Studio_Box-2.LOCAL", "studio_box-2.local"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComfyUIEndpoint::normalizedHost(c.typed), c.normalized) << "host: " << c.typed;
    }
}

TEST(ComfyUIEndpointTest, LoopbackAndPlaintextRules) {
    struct Case {
        const char* host;
        bool loopback;
        bool plaintext;
    };
    const Case cases[] = {
        {"localhost", true, true},     {"LOCALHOST", true, true},       {"box.localhost", true, false},
        {"127.0.0.1", true, false},    {"127.9.9.9", true, false},      {"::1", true, false},
        {"::ffff:127.0.0.1", true, false}, {"10.1.2.3", false, true},   {"172.16.0.1", false, true},
        {"172.31.255.255", false, true}, {"172.32.0.1", false, false},  {"100.64.0.1", false, false},
        {"169.254.10.10", false, true}, {"192.168.0.9", false, true},   {"8.8.8.8", false, false},
        {"fd00::5", false, true},      {"fc00::1", false, true},        {"fe80::1", false, true},
        {"febf::1", false, true},      {"fec0::1", false, false},       {"2001:db8::1", false, false},
        {"studio", false, true},       {"studio.local", false, true},   {"studio.example", false, false},
        {"1.2.3.4a", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComfyUIEndpoint::isLoopbackHost(c.host), c.loopback) << c.host;
        EXPECT_EQ(ComfyUIEndpoint::permitsPlaintext(c.host), c.plaintext) << c.host;
    }
}

// An empty host with port 0 must report invalidHost, which fixes the host check before the port
// check. "[::1]" is accepted without TLS although permitsPlaintext is false for it, so make has to
// let loopback hosts through as well.
TEST(ComfyUIEndpointTest, InitializerChecksHostThenPortThenTransport) {
    struct Case {
        const char* host;
        // Wide enough to carry 65536 to make unchanged; in a 16-bit type it would wrap to 0 and
        // test a different input.
        std::int64_t port;
        bool tls;
        std::optional<Failure::Case> failure;
    };
    const Case cases[] = {
        {" LocalHost. ", 8188, false, std::nullopt},
        {"[::1]", 8188, false, std::nullopt},
        {"studio.example", 443, true, std::nullopt},
        {"studio.example", 8188, false, Failure::Case::plaintextBlockedByMacOS},
        {"1.2.3.4a", 8188, false, Failure::Case::plaintextBlockedByMacOS},
        {"8.8.8.8", 8188, false, Failure::Case::plaintextBlockedByMacOS},
        {"studio", 0, false, Failure::Case::invalidPort},
        {"studio", 65536, true, Failure::Case::invalidPort},
        {"studio", 65535, false, std::nullopt},
        {"", 0, false, Failure::Case::invalidHost},
        {"http://studio", 8188, true, Failure::Case::invalidHost},
    };
    for (const auto& c : cases) {
        try {
            const auto endpoint = ComfyUIEndpoint::make(c.host, c.port, c.tls);
            EXPECT_FALSE(c.failure.has_value()) << c.host;
        } catch (const Failure& failure) {
            // Checked before the dereference below, since an unexpected failure leaves c.failure
            // empty.
            ASSERT_TRUE(c.failure.has_value()) << c.host << ": " << failure.what();
            EXPECT_EQ(failure.failureCase(), *c.failure) << c.host;
        }
    }
    const auto endpoint = ComfyUIEndpoint::make(" LocalHost. ", 8188, false);
    EXPECT_EQ(endpoint.host(), "localhost");
    EXPECT_NE(ComfyUIEndpoint::make("studio", 8188, false), ComfyUIEndpoint::make("studio", 8188, true));
    // Equality compares normalised hosts: "STUDIO" and "studio." both become "studio".
    EXPECT_EQ(ComfyUIEndpoint::make("STUDIO", 8188, true), ComfyUIEndpoint::make("studio.", 8188, true));
}

TEST(ComfyUIEndpointTest, FailureTexts) {
    EXPECT_EQ(Failure(Failure::Case::invalidHost).errorDescription(),
              "Enter only a host name or IP address, without http://, a user name, a path or a port.");
    EXPECT_EQ(Failure(Failure::Case::invalidPort).errorDescription(), "Enter a port between 1 and 65535.");
    EXPECT_EQ(Failure(Failure::Case::plaintextBlockedByMacOS).errorDescription(),
              "Vardel allows unencrypted connections only to private network addresses (such as 192.168.x.x or "
              "10.x.x.x), .local names and single-word host names. Turn on TLS for this server.");
}

TEST(ComfyUIEndpointTest, URLs) {
    const auto v6 = ComfyUIEndpoint::make("fd00::5", 8188, false);
    EXPECT_EQ(v6.baseURL(), "http://[fd00::5]:8188");
    EXPECT_EQ(v6.webSocketURL("abc-123"), "ws://[fd00::5]:8188/ws?clientId=abc-123");
    EXPECT_EQ(ComfyUIEndpoint::make("studio", 443, true).baseURL(), "https://studio:443");
    EXPECT_EQ(ComfyUIEndpoint::make("studio", 80, true).webSocketURL("a b&c=d#e"),
              "wss://studio:80/ws?clientId=a%20b%26c%3Dd%23e");
}

// Encoding the slash keeps "../x" a single segment, "..%2Fx". A segment of one or two dots has no
// slash to encode, so the dots themselves are encoded. A literal % becomes %25, so it cannot be
// read as the start of an escape.
TEST(ComfyUIEndpointTest, PathSegmentsCannotEscape) {
    EXPECT_EQ(percentEncodedPathSegment("../x"), "..%2Fx");
    EXPECT_EQ(percentEncodedPathSegment(".."), "%2E%2E");
    EXPECT_EQ(percentEncodedPathSegment("."), "%2E");
    EXPECT_EQ(percentEncodedPathSegment("a?b#c/d%"), "a%3Fb%23c%2Fd%25");
    EXPECT_EQ(percentEncodedPathSegment("5b1e-AF_9.~"), "5b1e-AF_9.~");
}

TEST(ComfyUIConnectionGrantTest, RevokedGrantRunsNothing) {
    ComfyUIConnectionGrant grant;
    grant.revoke();
    bool ran = false;
    try {
        grant.run([&](std::stop_token) { ran = true; return 1; });
        FAIL() << "expected connectionRevoked";
    } catch (const ComfyUIError& error) {
        EXPECT_EQ(error.errorCase(), ComfyUIError::Case::connectionRevoked);
    }
    EXPECT_FALSE(ran);
    // Registration reports a revoked grant through its return value, where run throws.
    EXPECT_FALSE(grant.registerRequest(ComfyUIConnectionGrant::newRequestID(), [] {}));
    grant.revoke();  // a second revoke changes nothing
    EXPECT_TRUE(grant.isRevoked());
}

TEST(ComfyUIConnectionGrantTest, RevokeDuringRunCancelsAndDropsTheResult) {
    ComfyUIConnectionGrant grant;
    std::atomic<bool> started{false};
    std::thread revoker([&] {
        // Holds the revocation back until the operation has begun; an earlier one would make run
        // refuse at the start and leave the dropped result untested.
        while (!started) {
            std::this_thread::yield();
        }
        grant.revoke();
    });
    try {
        grant.run([&](std::stop_token token) {
            started = true;
            // Ends only when revoke reaches this token, so a revocation that failed to pass on the
            // stop would hang the test.
            while (!token.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return 42;  // a value that arrives after the revocation is dropped
        });
        ADD_FAILURE() << "expected connectionRevoked";
    } catch (const ComfyUIError& error) {
        EXPECT_EQ(error.errorCase(), ComfyUIError::Case::connectionRevoked);
    }
    revoker.join();
    EXPECT_EQ(grant.runningCount(), 0u);
}

TEST(ComfyUIConnectionGrantTest, CallerStopReachesTheOperationAndItsErrorPassesThrough) {
    ComfyUIConnectionGrant grant;
    std::stop_source caller;
    // The stop is requested before run starts, yet the operation is still called and sees it
    // through its own token.
    caller.request_stop();
    try {
        grant.run(
            [](std::stop_token token) -> int {
                if (token.stop_requested()) {
                    throw std::runtime_error("stopped");
                }
                return 0;
            },
            caller.get_token());
        ADD_FAILURE() << "expected the operation's own error";
    } catch (const ComfyUIError&) {
        ADD_FAILURE() << "the grant is live; its error must not replace the operation's";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "stopped");
    }
    // The same grant still works after an operation has thrown, and neither the error nor the
    // caller's stop counts as a revocation.
    EXPECT_EQ(grant.run([](std::stop_token) { return 7; }), 7);
    EXPECT_EQ(grant.runningCount(), 0u);
    EXPECT_FALSE(grant.isRevoked());
}

}  // namespace
}  // namespace comfyui
