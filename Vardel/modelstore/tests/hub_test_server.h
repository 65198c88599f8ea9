#pragma once

// The loopback stand-in for the model hub (server/hub_test_server.py, run with Debian's python3
// and its aiohttp): https on two ports of 127.0.0.1 with a certificate made for the run, the hub's
// API and downloads on the first, the large files' bytes on the second. Tests lay repositories out
// as folders, script the hub's lies in a file, and read what the server saw from its request log.

#include "modelstore_test_support.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vardel::test {

class HubTestServer {
public:
    explicit HubTestServer(const std::filesystem::path& dir, int pageSize = 4) : dir_(dir)
    {
        std::filesystem::create_directories(dir_ / "repos");
        writeFile(dir_ / "refs.json", "{}");
        const std::vector<std::string> openssl = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                                  "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                                  "subjectAltName=IP:127.0.0.1", "-keyout", (dir_ / "hub.key").string(),
                                                  "-out", (dir_ / "hub.crt").string()};
        if (run(openssl) != 0) {
            problem_ = "openssl could not make a certificate";
            return;
        }
        int out[2];
        int in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {VARDEL_HUB_TEST_PYTHON,  VARDEL_HUB_TEST_SERVER, "--data", dir_.string(),
                                         "--cert", (dir_ / "hub.crt").string(), "--key", (dir_ / "hub.key").string(),
                                         "--page-size", std::to_string(pageSize)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char path[] = "PATH=/usr/bin:/bin";
        char* env[] = {path, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        std::string line;
        char c = 0;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        std::istringstream words(line);
        std::string tag;
        words >> tag >> hubPort_ >> filesPort_;
        if (tag != "PORTS") {
            problem_ = "the hub server did not start: " + readFile(dir_ / "server.err");
            stop();
        }
    }
    ~HubTestServer() { stop(); }
    HubTestServer(const HubTestServer&) = delete;
    HubTestServer& operator=(const HubTestServer&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& problem() const { return problem_; }
    std::string address() const { return "https://127.0.0.1:" + std::to_string(hubPort_); }
    std::string filesOrigin() const { return "https://127.0.0.1:" + std::to_string(filesPort_); }
    std::filesystem::path certificate() const { return dir_ / "hub.crt"; }

    // Lays out one commit of a repository.
    void addCommit(const std::string& repository, const std::string& commit, const std::map<std::string, std::string>& files)
    {
        for (const auto& [path, bytes] : files) writeFile(dir_ / "repos" / repository / commit / path, bytes);
    }
    void writeRepoFile(const std::string& repository, const std::string& commit, const std::string& path,
                       const std::string& bytes)
    {
        writeFile(dir_ / "repos" / repository / commit / path, bytes);
    }
    // The hub forgets a commit, as after a rewritten history: it answers 404 for it everywhere.
    void removeCommit(const std::string& repository, const std::string& commit)
    {
        std::filesystem::remove_all(dir_ / "repos" / repository / commit);
    }
    // The commit (or the commits in turn) the repository's main branch names.
    void setMain(const std::string& repository, const nlohmann::json& commits)
    {
        auto refs = nlohmann::json::parse(readFile(dir_ / "refs.json"));
        refs[repository] = commits;
        writeFile(dir_ / "refs.json", refs.dump());
    }
    void setLies(const nlohmann::json& lies) { writeFile(dir_ / "lies.json", lies.dump()); }

    // Every request so far: "<site> <method> <path> auth=<...> agent=<...>".
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(dir_ / "requests.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int count(const std::string& fragment) const
    {
        int n = 0;
        for (const auto& line : requests())
            if (line.find(fragment) != std::string::npos) ++n;
        return n;
    }
    void clearLog() const { std::filesystem::remove(dir_ / "requests.log"); }

    void stop()
    {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        stopChild(pid_);
    }

private:
    int run(const std::vector<std::string>& args) const
    {
        const pid_t pid = spawnWithLog(args, dir_ / "openssl.log");
        if (pid <= 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int input_ = -1;
    int hubPort_ = 0;
    int filesPort_ = 0;
    std::string problem_;
};

}  // namespace vardel::test
