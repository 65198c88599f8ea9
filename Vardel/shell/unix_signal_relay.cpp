#include "Vardel/shell/unix_signal_relay.h"

#include "Vardel/support/app_logger.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vardel {

namespace {

int relayFds[2] = {-1, -1};

void relaySignal(int signalNumber) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Nothing else is safe here; a full pipe drops the signal, which is pending already.
    [[maybe_unused]] const ssize_t written = ::write(relayFds[0], &byte, 1);
    errno = saved;
}

}  // namespace

UnixSignalRelay::UnixSignalRelay(std::initializer_list<int> signalList, QObject* parent)
    : QObject(parent), signals_(signalList) {
    if (relayFds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, relayFds) != 0) {
        AppLogger::ui().error("Signals cannot be relayed: {}", std::strerror(errno));
        return;
    }
    notifier_ = new QSocketNotifier(relayFds[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &UnixSignalRelay::readPipe);
    for (int signalNumber : signals_) {
        struct sigaction action {};
        action.sa_handler = relaySignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signalNumber, &action, nullptr);
    }
}

UnixSignalRelay::~UnixSignalRelay() {
    for (int signalNumber : signals_) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signalNumber, &action, nullptr);
    }
}

void UnixSignalRelay::readPipe() {
    unsigned char bytes[64];
    ssize_t count;
    while ((count = ::read(relayFds[1], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < count; ++i) Q_EMIT received(bytes[i]);
}

}  // namespace vardel

#include "moc_unix_signal_relay.cpp"
