/*
 * Gives the tests scratch folders, repeatable contents and real HTTP endpoints on 127.0.0.1. Both
 * servers take their port from the kernel, are ready for a client by the time a successful
 * constructor returns, and end with their object. NginxServer runs a child process through
 * spawnWithLog and stopChild and writes its files under the folder it is given, so it must be
 * destroyed before that folder is removed. FaultServer runs inside the test process instead: its
 * thread answers one request after another and shares with the test the recorded Range headers, a
 * byte counter and a stop flag.
 */
#pragma once

// What the model store's tests share: a temporary folder inside the per-user work folder, random
// file contents with their digests, and the two loopback HTTP servers: Debian's nginx started on a
// free port with a configuration of its own (a real server that honours Range), and a small server
// of the tests' own that answers with the faults a broken host produces.

#include "Vardel/modelstore/private_work_folder.h"
#include "Vardel/support/file_digest.h"


#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vardel::test {

// Owns one folder for the length of a test. Declare it before whatever writes into it, since
// members are destroyed in reverse order and the folder has to go last.
class TemporaryFolder {
public:
    TemporaryFolder() : root_(makePrivateTemporaryFolder("modelstore-test-")) {}
    ~TemporaryFolder()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the test process.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would name the same folder, and the first of the two destroyed would delete it under
    // the other.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// The same size and seed give the same bytes in every run, since the standard fixes the sequence
// of mt19937_64. Different seeds keep files of equal size apart.
inline std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const auto word = random();
        // Each 64-bit word is spent lowest byte first, and the check on i + j cuts the last word
        // short. For size 10 the first word fills bytes 0 to 7 and the second gives only bytes 8
        // and 9.
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
    return bytes;
}

inline std::string sha256Of(const std::string& bytes)
{
    Sha256 state;
    state.update(bytes.data(), bytes.size());
    return state.finishHex();
}

// Replaces a file that is already there and creates the folders above it. The stream is a
// temporary that closes at the end of its statement, so the bytes can be read back as soon as this
// returns.
inline void writeFile(const std::filesystem::path& file, const std::string& bytes)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string, so errorLog() gives "" while there is no
// log yet.
inline std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port that was free a moment ago on 127.0.0.1.
inline int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero here, which asks the kernel to choose one at bind; getsockname then
    // tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The socket is closed by now, so another process can take the port before the caller does.
    // NginxServer makes up for that by trying again with new ports.
    return ntohs(address.sin_port);
}

// Only completes the TCP handshake and closes again. No request is sent, so this tells that
// something listens on the port, not that it answers correctly.
inline bool canConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Starts a program (no shell, a minimal PATH) with its standard output and error appended to log.
inline pid_t spawnWithLog(const std::vector<std::string>& args, const std::filesystem::path& log)
{
    // The pointers borrow the strings in args, which outlive the call. posix_spawn wants a char*
    // array ended by a null pointer and does not change the strings.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/bin";
    // The child gets this environment alone, so the settings of whoever runs the tests do not
    // reach it.
    char* env[] = {path, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added: descriptor 1 must be the log before it is
    // duplicated onto 2. O_APPEND keeps the output of earlier attempts when nginx is started
    // again.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] has to be a path to the program. It returns the
    // error as its result, and every failure becomes -1 for the callers to test.
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends a child started by spawnWithLog (SIGTERM, then waits for it); pid reads -1 afterwards.
inline void stopChild(pid_t& pid)
{
    // kill reads 0 as the caller's own process group and -1 as every process it may signal, so a
    // child that never started must not get that far. This also makes a second stop harmless.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Once waitpid has reaped the child its number can be given to another process, so it must not
    // be kept.
    pid = -1;
}

// Debian's nginx serving a folder on 127.0.0.1 (plain http, and https with a certificate made for
// the run when asked). It runs in the foreground as one process and is stopped with the object.
class NginxServer {
public:
    explicit NginxServer(const std::filesystem::path& dir, bool withTLS = false) : dir_(dir)
    {
        // The configuration names both folders, and the certificate has to be on disk before nginx
        // reads it, so all of this comes before the first start.
        std::filesystem::create_directories(dir_ / "www");
        std::filesystem::create_directories(dir_ / "temp");
        if (withTLS) makeCertificate();
        // Each attempt picks new ports, and one that fails leaves pid_ at -1. After five failures
        // the object still exists and running() is false, so a test has to check that first.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(withTLS);
    }
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool running() const { return pid_ > 0; }
    std::filesystem::path root() const { return dir_ / "www"; }
    std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
    // Only useful when the object was made with TLS; otherwise the port in it is 0.
    std::string tlsURL(const std::string& name) const
    {
        return "https://127.0.0.1:" + std::to_string(tlsPort_) + "/" + name;
    }
    std::filesystem::path certificate() const { return dir_ / "server.crt"; }
    std::string errorLog() const { return readFile(dir_ / "error.log"); }

    void stop() { stopChild(pid_); }

private:
    static pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log)
    {
        return spawnWithLog(args, log);
    }

    void makeCertificate()
    {
        // The certificate signs itself, so a client has to be given certificate() as its trust
        // root. The subjectAltName carries the IP address because the URLs name the host by
        // address and clients match that against an IP entry.
        const pid_t pid = spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                 (dir_ / "server.key").string(), "-out", (dir_ / "server.crt").string()},
                                dir_ / "openssl.log");
        int status = 0;
        // Waits for openssl to finish, so that key and certificate are complete before start()
        // uses them.
        if (pid > 0) ::waitpid(pid, &status, 0);
    }

    void start(bool withTLS)
    {
        port_ = freeLoopbackPort();
        tlsPort_ = withTLS ? freeLoopbackPort() : 0;
        const std::string d = dir_.string();
        // With the daemon and the master process off, the pid that was spawned is the server
        // itself, and stopChild reaches it directly. The pid file, logs and temporary paths all
        // point into the folder, so nginx needs no system folder to write to.
        std::string config = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" +
                             "error_log " + d + "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n" +
                             "  access_log off;\n  sendfile on;\n  default_type application/octet-stream;\n" +
                             "  client_body_temp_path " + d + "/temp/body;\n  proxy_temp_path " + d + "/temp/proxy;\n" +
                             "  fastcgi_temp_path " + d + "/temp/fastcgi;\n  uwsgi_temp_path " + d + "/temp/uwsgi;\n" +
                             "  scgi_temp_path " + d + "/temp/scgi;\n" + "  server {\n    listen 127.0.0.1:" +
                             std::to_string(port_) + ";\n";
        if (withTLS)
            config += "    listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl;\n    ssl_certificate " + d +
                      "/server.crt;\n    ssl_certificate_key " + d + "/server.key;\n";
        config += "    root " + d + "/www;\n  }\n}\n";
        writeFile(dir_ / "nginx.conf", config);
        // The -e option names the log for messages from before the configuration is read, so a
        // mistake in the configuration also ends up in errorLog().
        pid_ = spawn({VARDEL_NGINX, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, dir_ / "stdout.log");
        if (pid_ <= 0) return;
        // Polls for up to 500 times 10 ms, about five seconds, until nginx exits or every port it
        // was given accepts a connection.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            // WNOHANG returns 0 while nginx runs and its pid once it has exited. That call has
            // also reaped it, so pid_ is cleared here without going through stop().
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // it could not start (the port was taken meanwhile): try another
                return;
            }
            if (canConnect(port_) && (!withTLS || canConnect(tlsPort_))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still running but not listening in time: it is ended, which sets pid_ to -1 and lets the
        // constructor try again.
        stop();
    }

    std::filesystem::path dir_;
    int port_ = 0;
    int tlsPort_ = 0;
    pid_t pid_ = -1;
};

// A loopback HTTP server that misbehaves as asked. One connection at a time on its own thread.
class FaultServer {
public:
    enum class Fault {
        none,             // honours Range
        ignoresRange,     // always 200 with the whole body
        wrongRangeStart,  // 206 whose Content-Range starts at 0
        cutShort,         // announces the whole rest, sends half of it and closes
        overAnnounced,    // announces one byte more than is missing
        notFound,         // 404
        redirect,         // 302 to the location given
        slow,             // 1 KiB every 10 ms until the client goes away
    };

    FaultServer(std::string body, Fault fault, std::string location = {})
        : body_(std::move(body)), fault_(fault), location_(std::move(location))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 8);
        if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
        // The thread starts last, when the socket is listening and the pipe exists, because
        // serve() uses both at once. Connections made before it reaches accept4 wait in the queue.
        thread_ = std::thread([this] { serve(); });
    }
    ~FaultServer()
    {
        // The flag comes first: it ends a slow answer between two pieces, while the byte in the
        // pipe wakes a poll that has no timeout. The descriptors are closed only after the join,
        // since the thread uses them until then.
        stopping_ = true;
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    std::string url(const std::string& name = "model.bin") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    // The Range header of every request so far ("" when it had none).
    std::vector<std::string> ranges() const
    {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    std::int64_t slowBytesSent() const { return slowBytesSent_; }

private:
    bool sendAll(int fd, const std::string& data)
    {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone away into an error return; without it SIGPIPE would kill the test
            // process.
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve()
    {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (stopping_ || (fds[1].revents & POLLIN)) return;
            // Close-on-exec keeps programs started by the tests from inheriting the connection. A
            // copy held there would keep it open after close(), and the client would not see the
            // end of the answer.
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            handle(client);
            ::close(client);
        }
    }

    void handle(int client)
    {
        std::string request;
        char buffer[4096];
        // The header can arrive in several pieces, so reading goes on up to the blank line. A
        // client that closes earlier gets no answer and leaves no entry in ranges().
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::string range;
        std::int64_t start = 0;
        // Starts at the first line break, which skips the request line, and then takes one header
        // line per turn.
        for (std::size_t at = 0; (at = request.find("\r\n", at)) != std::string::npos;) {
            at += 2;
            const auto end = request.find("\r\n", at);
            const std::string line = request.substr(at, end - at);
            if (line.rfind("Range: ", 0) == 0 || line.rfind("range: ", 0) == 0) {
                range = line.substr(7);
                // stoll stops at the first character that is not a digit, so "bytes=40-" gives 40.
                // The end of a range is not looked at, and without the header start stays 0.
                if (range.rfind("bytes=", 0) == 0) start = std::stoll(range.substr(6));
            }
        }
        {
            // Recorded before anything is sent, so a test that has received an answer finds its
            // request in ranges().
            std::lock_guard lock(mutex_);
            ranges_.push_back(range);
        }
        const auto size = static_cast<std::int64_t>(body_.size());
        const std::string total = std::to_string(size);
        switch (fault_) {
        case Fault::notFound:
            sendAll(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
            return;
        case Fault::redirect:
            sendAll(client, "HTTP/1.1 302 Found\r\nLocation: " + location_ +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        case Fault::ignoresRange:
            sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: " + total + "\r\nConnection: close\r\n\r\n" + body_);
            return;
        case Fault::wrongRangeStart:
            sendAll(client, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + std::to_string(size - 1) + "/" +
                                total + "\r\nContent-Length: " + total + "\r\nConnection: close\r\n\r\n" + body_);
            return;
        // The extra byte is really sent. With a body of 100 bytes and start 40 the answer says
        // "bytes 40-100/101" with length 61, then sends the 60 missing bytes and an "x".
        case Fault::overAnnounced: {
            const std::string rest = body_.substr(static_cast<std::size_t>(start));
            sendAll(client, std::string(start > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
                                (start > 0 ? "Content-Range: bytes " + std::to_string(start) + "-" +
                                                 std::to_string(size) + "/" + std::to_string(size + 1) + "\r\n"
                                           : "") +
                                "Content-Length: " + std::to_string(rest.size() + 1) + "\r\nConnection: close\r\n\r\n" +
                                rest + "x");
            return;
        }
        case Fault::none:
        case Fault::cutShort:
        case Fault::slow: {
            const std::string rest = body_.substr(static_cast<std::size_t>(start));
            // Start 0 is answered with 200 and no Content-Range. With 100 bytes and start 40 it is
            // 206, "bytes 40-99/100" and length 60; cutShort then sends 30 of those and closes.
            std::string head = start > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                               std::to_string(start) + "-" + std::to_string(size - 1) + "/" + total +
                                               "\r\n"
                                         : "HTTP/1.1 200 OK\r\n";
            head += "Content-Length: " + std::to_string(rest.size()) + "\r\nConnection: close\r\n\r\n";
            if (fault_ == Fault::none) {
                sendAll(client, head + rest);
            } else if (fault_ == Fault::cutShort) {
                sendAll(client, head + rest.substr(0, rest.size() / 2));
            } else {
                if (!sendAll(client, head)) return;
                // substr shortens the last piece: 2500 bytes go out as 1024, 1024 and 452. The
                // counter grows after each piece the socket accepted, which can be more than the
                // client has read.
                for (std::size_t at = 0; at < rest.size() && !stopping_; at += 1024) {
                    if (!sendAll(client, rest.substr(at, 1024))) return;
                    slowBytesSent_ += static_cast<std::int64_t>(std::min<std::size_t>(1024, rest.size() - at));
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            return;
        }
        }
    }

    std::string body_;
    Fault fault_;
    std::string location_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> slowBytesSent_{0};
    // Guards ranges_ alone, which the thread appends to while a test reads it. It is mutable so
    // that ranges() can be const.
    mutable std::mutex mutex_;
    std::vector<std::string> ranges_;
    std::thread thread_;
};

}  // namespace vardel::test
