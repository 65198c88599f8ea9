#pragma once

// What the upscaler's tests share: a sink that keeps the registered jobs and reports nothing back
// (the tests that need no generation service), a hub on the loopback address that takes a
// connection and never answers (a download that stays under way until stopped), and a wait that
// runs the event loop.

#include "Vardel/generation/generation_backend.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace vardel::test {

// Jobs registered by the upscale service land in `list`; the tests move their statuses by hand.
struct ListSink : GenerationEventSink {
    const std::vector<GenerationJob>& jobs() const override { return list; }
    std::optional<GenerationJob> job(const QUuid&) const override { return std::nullopt; }
    std::optional<GenerationJob> liveJob(GenerationBackendID, std::string_view) const override { return std::nullopt; }
    bool hasLiveJob(GenerationBackendID) const override { return false; }
    void addJob(GenerationJob job) override { list.push_back(job); }
    void jobLoadingModel(const QUuid&) override {}
    void jobStarted(const QUuid&) override {}
    void jobProgress(const QUuid&, int, int) override {}
    void jobTimeLeft(const QUuid&, std::optional<double>) override {}
    void jobWaiting(const QUuid&, std::optional<std::string>) override {}
    void setPreview(std::optional<QImage>, const QUuid&) override {}
    QFuture<void> jobCompleted(const QUuid&, std::vector<GeneratedOutput>, GenerationValues) override {
        return QtFuture::makeReadyFuture();
    }
    void jobFailed(const QUuid&, const std::string&, bool) override {}
    std::vector<GenerationJob> list;
};

// Listens on 127.0.0.1 and never accepts or answers: a request to it waits until it is stopped.
class SilentHub {
public:
    SilentHub() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
            return;
        socklen_t length = sizeof address;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) port_ = ntohs(address.sin_port);
    }
    ~SilentHub() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentHub(const SilentHub&) = delete;
    SilentHub& operator=(const SilentHub&) = delete;
    bool listening() const { return port_ > 0; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Runs the event loop until done() or the time is up; answers done().
inline bool waitUntil(const std::function<bool()>& done, int milliseconds = 20000) {
    QDeadlineTimer deadline(milliseconds);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return done();
}

}  // namespace vardel::test
