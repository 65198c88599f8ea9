#pragma once

// SIGTERM and SIGINT as a Qt signal on the GUI thread: the handler only writes the signal's
// number to a pipe, and a socket notifier reads it on the event loop.

#include <QObject>

#include <initializer_list>
#include <vector>

class QSocketNotifier;

namespace vardel {

class UnixSignalRelay : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one relay per process.
    explicit UnixSignalRelay(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    // Restores the default handling of the signals.
    ~UnixSignalRelay() override;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier* notifier_ = nullptr;
    std::vector<int> signals_;
};

}  // namespace vardel
