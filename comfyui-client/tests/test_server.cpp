/*
 * Runs the loopback test server as a child process and talks to it over HTTP. Starting creates two
 * pipes, spawns the Python script with them as its standard input and output, and waits for the
 * line that reports its port; later requests are addressed to that port. Stopping closes the input
 * pipe, sends a termination signal and waits for the child, and a restart does both in turn with
 * the port and data folder kept. The temporary folders made here are deleted by the destructors of
 * their owners.
 */
#include "test_server.h"

#include "comfyui-client/http_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace comfyui::testing {
namespace {

// An empty TMPDIR counts as unset. mkdtemp replaces the six X in place with a unique suffix, so it
// needs a writable, null-terminated copy of the pattern.
std::filesystem::path makeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/comfyui-client-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return std::filesystem::path(buffer.data());
}

}  // namespace

TempDir::TempDir() : path_(makeTempDir()) {}

TempDir::~TempDir() {
    // With an error code, remove_all reports a failed deletion without throwing, as an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Port 0 means that no port is passed on and the server picks one itself.
TestServer::TestServer(bool tls) : tls_(tls), dataDir_(makeTempDir()) { start(0); }

void TestServer::restart() {
    // Saved first, because start sets port_ to 0 until the new server has reported.
    const int port = port_;
    stop();
    start(port);
}

void TestServer::start(int port) {
    const bool tls = tls_;
    port_ = 0;
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of this and later children. A child holding a
    // copy of the writing end would keep standard input open after stop has closed it. The copies
    // made by dup2 below do not inherit the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string python = COMFYUI_TEST_PYTHON;
    const std::string script = COMFYUI_TEST_SERVER;
    const std::string dir = dataDir_.string();
    // These pointers refer to the strings above, which must live until posix_spawn has returned;
    // portText is declared outside its condition for the same reason.
    std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                               const_cast<char*>("--data-dir"), const_cast<char*>(dir.c_str())};
    if (tls) {
        argv.push_back(const_cast<char*>("--tls"));
    }
    const std::string portText = std::to_string(port);
    if (port > 0) {
        argv.push_back(const_cast<char*>("--port"));
        argv.push_back(const_cast<char*>(portText.c_str()));
    }
    argv.push_back(nullptr);
    const std::string home = std::string("HOME=") + (std::getenv("HOME") ? std::getenv("HOME") : "/tmp");
    // The child gets this short list instead of the parent's environment, so settings of the
    // calling shell do not reach it.
    std::vector<char*> env = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(home.c_str()),
                              const_cast<char*>("PYTHONDONTWRITEBYTECODE=1"), nullptr};
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. With out[1] still open here, a child that died early
    // would never show as end of file on the reading side.
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("could not start the test server");
    }
    // Read "PORT <n>\n", waiting at most 30 s for a loaded machine.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // Waits in slices of 200 ms, so that the deadline is looked at again even when the child
        // stays silent.
        if (poll(&p, 1, 200) > 0) {
            char buffer[64];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            line.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(out[0]);
    // Not an error: port_ remains 0, which makes available() false.
    if (tls && line.rfind("NOTLS", 0) == 0) {
        stop();
        return;
    }
    if (line.rfind("PORT ", 0) != 0) {
        stop();
        throw std::runtime_error("the test server did not report its port");
    }
    // From "PORT 40123\n" this takes the text after the blank, and stoi stops at the line break:
    // 40123.
    port_ = std::stoi(line.substr(5));
}

TestServer::~TestServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_, ignored);
}

// May be called repeatedly, as both handles are reset to -1 once dealt with.
void TestServer::stop() {
    if (stdinFd_ >= 0) {
        close(stdinFd_);
        stdinFd_ = -1;
    }
    // The check matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Waiting reaps the child and ensures it has exited before restart asks for the same port.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string TestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The status code is not looked at, but the reply must be JSON, or parse throws. The body can
// arrive in several pieces, which are joined before parsing.
nlohmann::json TestServer::post(const std::string& path, const nlohmann::json& body) const {
    HttpRequest request;
    request.method = "POST";
    request.url = url(path);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump();
    request.timeout = std::chrono::seconds(20);
    std::string reply;
    HttpClient::perform(request, [](const HttpResponseHead&) {}, [&](std::string_view bytes) { reply.append(bytes); });
    return nlohmann::json::parse(reply);
}

nlohmann::json TestServer::state() const {
    HttpRequest request;
    request.url = url("/_test/state");
    request.timeout = std::chrono::seconds(20);
    std::string reply;
    HttpClient::perform(request, [](const HttpResponseHead&) {}, [&](std::string_view bytes) { reply.append(bytes); });
    return nlohmann::json::parse(reply);
}

}  // namespace comfyui::testing
