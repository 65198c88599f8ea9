#pragma once

// One Vardel per library. The first launch holds a lock file in the data folder for as long as it
// runs and listens for later launches: on the session bus under the application's own name
// (the freedesktop Application interface: Activate, Open) and on a local socket in the per-user
// runtime folder, which serves where there is no session bus. A later launch finds the lock held,
// hands its paths (made absolute, as file addresses) to the first and ends. Callers on the bus and
// on the socket must be the same user as this process.

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLockFile;

namespace vardel {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr auto defaultBusName = "com.quorvane.Vardel";

    struct Options {
        std::filesystem::path lockFile;
        // The folder of the socket; made private (0700) when missing.
        std::filesystem::path runtimeDirectory;
        QString busName = QString::fromLatin1(defaultBusName);
        // Use the session bus when there is one.
        bool useSessionBus = true;
    };

    // What a later launch asks for: the file addresses to open (empty: just come forward) and the
    // desktop's activation token, if any. Answers whether anything usable was asked for.
    using Handler = std::function<bool(const QStringList& uris, const QString& activationToken)>;

    explicit SingleInstance(Options options, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock; false when another live process holds it (a lock left by a process that
    // is gone is taken over), or when the lock file cannot be written at all (lockProblem()).
    bool tryLock();
    // Why the last tryLock() could not even try: the lock's folder cannot be written ("Read-only
    // file system", "Permission denied", ...); none when it failed because another process holds
    // the lock, or did not fail.
    const std::optional<std::string>& lockProblem() const { return lockProblem_; }
    bool isLocked() const;
    // The first launch: listens on the bus and the socket. False when neither could be set up.
    bool listen(Handler handler);
    bool isOnBus() const { return onBus_; }
    std::filesystem::path socketPath() const;
    // The object path of the bus name ("/com/quorvane/Vardel").
    QString objectPath() const;

    enum class HandOver { delivered, refused, unreachable };
    // A later launch: hands the addresses to the first launch, trying the bus, then the socket,
    // until timeout. refused when the first launch found nothing usable in them.
    HandOver handOver(const QStringList& uris, const QString& activationToken, std::chrono::milliseconds timeout);

private:
    class BusObject;
    friend class BusObject;
    bool serve(const QStringList& uris, const QString& token);
    void acceptSocket();
    std::optional<bool> handOverOnBus(const QStringList& uris, const QString& token, int timeoutMs);
    std::optional<bool> handOverOnSocket(const QStringList& uris, const QString& token, int timeoutMs);

    Options options_;
    std::unique_ptr<QLockFile> lock_;
    std::optional<std::string> lockProblem_;
    std::unique_ptr<QLocalServer> server_;
    BusObject* busObject_ = nullptr;
    bool onBus_ = false;
    Handler handler_;
};

// The message of one hand-over on the socket, and its reading; a message above the limit or that
// is not a JSON object with a list of texts under "uris" is refused.
QByteArray encodeHandOver(const QStringList& uris, const QString& activationToken);
std::optional<std::pair<QStringList, QString>> decodeHandOver(const QByteArray& line);
inline constexpr qsizetype maximumHandOverBytes = 16 * 1024 * 1024;

}  // namespace vardel
