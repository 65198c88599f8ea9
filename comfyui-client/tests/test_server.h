#pragma once

#include "comfyui-client/comfyui_endpoint.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace comfyui::testing {

// The loopback test server (tests/server/comfy_test_server.py) as a child process: started on
// 127.0.0.1 with a free port, stopped by `stop()` or the destructor.
class TestServer {
public:
    // With `tls`, the server speaks HTTPS and WSS with a certificate that nobody trusts;
    // `available()` is false when it could not make one.
    explicit TestServer(bool tls = false);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    void stop();
    // Stops the server and starts a new one on the same port over the same data folder: a restarted
    // server, which has forgotten its queue, history and sockets.
    void restart();

    bool available() const { return port_ > 0; }
    int port() const { return port_; }
    ComfyUIEndpoint endpoint() const { return ComfyUIEndpoint::make("127.0.0.1", port_, false); }
    std::string url(const std::string& path) const;
    const std::filesystem::path& dataDir() const { return dataDir_; }

    // Control requests to the /_test/ endpoints.
    nlohmann::json post(const std::string& path, const nlohmann::json& body) const;
    nlohmann::json state() const;
    void reset() const { post("/_test/reset", nlohmann::json::object()); }
    void fault(const nlohmann::json& spec) const { post("/_test/fault", spec); }
    void nextWebSocket(const nlohmann::json& mode) const { post("/_test/ws", mode); }
    void config(const nlohmann::json& settings) const { post("/_test/config", settings); }

private:
    void start(int port);

    bool tls_ = false;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0;
    std::filesystem::path dataDir_;
};

// A private temporary folder, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace comfyui::testing
