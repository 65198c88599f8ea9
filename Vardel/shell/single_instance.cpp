#include "Vardel/shell/single_instance.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/app/container_config.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vardel {

namespace {

constexpr auto applicationInterface = "org.freedesktop.Application";
constexpr auto nothingUsableError = "com.quorvane.Vardel.Error.NothingToOpen";
constexpr auto tokenKey = "activation-token";
constexpr auto startupIdKey = "desktop-startup-id";
// How long the bus may take to say who made a call.
constexpr int callerCheckTimeoutMs = 5000;

QString tokenOf(const QVariantMap& platformData) {
    if (const auto token = platformData.value(tokenKey).toString(); !token.isEmpty()) return token;
    return platformData.value(startupIdKey).toString();
}

bool peerIsThisUser(qintptr descriptor) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
}

}  // namespace

QByteArray encodeHandOver(const QStringList& uris, const QString& activationToken) {
    QJsonObject object{{"uris", QJsonArray::fromStringList(uris)}, {"activationToken", activationToken}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<std::pair<QStringList, QString>> decodeHandOver(const QByteArray& line) {
    if (line.size() > maximumHandOverBytes) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonValue list = document.object().value("uris");
    if (!list.isArray()) return std::nullopt;
    QStringList uris;
    for (const QJsonValue& v : list.toArray()) {
        if (!v.isString()) return std::nullopt;
        uris.append(v.toString());
    }
    return std::make_pair(uris, document.object().value("activationToken").toString());
}

// The object behind the bus name: the freedesktop Application interface.
class SingleInstance::BusObject : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit BusObject(SingleInstance& owner) : QObject(&owner), owner_(owner) {}

public Q_SLOTS:
    void Activate(const QVariantMap& platformData) {
        answerForThisUser([this, token = tokenOf(platformData)](const QDBusMessage& call) {
            owner_.serve({}, token);
            return call.createReply();
        });
    }
    void Open(const QStringList& uris, const QVariantMap& platformData) {
        answerForThisUser([this, uris, token = tokenOf(platformData)](const QDBusMessage& call) {
            if (owner_.serve(uris, token)) return call.createReply();
            return call.createErrorReply(QString::fromLatin1(nothingUsableError),
                                         QStringLiteral("Nothing that was named can be opened."));
        });
    }
    void ActivateAction(const QString& name, const QVariantList&, const QVariantMap& platformData) {
        answerForThisUser([this, name, token = tokenOf(platformData)](const QDBusMessage& call) {
            if (!name.isEmpty() && name != QLatin1String("activate"))
                return call.createErrorReply(QDBusError::UnknownMethod,
                                             QStringLiteral("Vardel has no action of that name."));
            owner_.serve({}, token);
            return call.createReply();
        });
    }

private:
    // Serves a call once the bus has said whose it is, and answers it then; a caller who is not
    // this user is refused. The bus is asked without waiting for it: the window's thread, which
    // serves the calls, goes on meanwhile, and a bus slow to answer never freezes the windows.
    void answerForThisUser(std::function<QDBusMessage(const QDBusMessage&)> answer) {
        if (!calledFromDBus()) {
            answer(QDBusMessage());
            return;
        }
        setDelayedReply(true);
        const QDBusMessage call = message();
        QDBusConnection bus = connection();
        QDBusMessage ask = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
        ask << call.service();
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask, callerCheckTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [call, bus, answer = std::move(answer)](QDBusPendingCallWatcher* finished) mutable {
                    finished->deleteLater();
                    const QDBusPendingReply<uint> uid = *finished;
                    if (uid.isError() || uid.value() != ::getuid()) {
                        AppLogger::ui().error("Refusing a request on the session bus from another user");
                        bus.send(call.createErrorReply(QDBusError::AccessDenied,
                                                       QStringLiteral("Only the user who runs Vardel may ask it.")));
                        return;
                    }
                    bus.send(answer(call));
                });
    }

    SingleInstance& owner_;
};

SingleInstance::SingleInstance(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {}

SingleInstance::~SingleInstance() {
    if (onBus_) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterObject(objectPath());
        bus.unregisterService(options_.busName);
    }
    if (server_) server_->close();
    if (lock_) lock_->unlock();
}

bool SingleInstance::tryLock() {
    if (lock_ && lock_->isLocked()) return true;
    makePrivateDirectory(options_.lockFile.parent_path());
    lock_ = std::make_unique<QLockFile>(QString::fromStdString(options_.lockFile.string()));
    // Never stale by age: only a lock of a process that is gone is taken over.
    lock_->setStaleLockTime(0);
    lockProblem_.reset();
    if (lock_->tryLock(0)) return true;
    if (lock_->error() != QLockFile::LockFailedError) {
        AppLogger::fileSystem().error("The lock file {} could not be taken", priv(options_.lockFile.string()));
        // What keeps it from being written: the folder, else the file itself.
        const std::filesystem::path folder = options_.lockFile.parent_path();
        if (::access(folder.c_str(), W_OK) != 0) lockProblem_ = std::strerror(errno);
        else if (::access(options_.lockFile.c_str(), F_OK) == 0 && ::access(options_.lockFile.c_str(), W_OK) != 0)
            lockProblem_ = std::strerror(errno);
        else lockProblem_ = "the lock file could not be written";
    }
    return false;
}

bool SingleInstance::isLocked() const { return lock_ && lock_->isLocked(); }

std::filesystem::path SingleInstance::socketPath() const { return options_.runtimeDirectory / "instance.socket"; }

QString SingleInstance::objectPath() const { return "/" + QString(options_.busName).replace('.', '/'); }

bool SingleInstance::serve(const QStringList& uris, const QString& token) {
    return handler_ ? handler_(uris, token) : false;
}

bool SingleInstance::listen(Handler handler) {
    handler_ = std::move(handler);
    if (options_.useSessionBus) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            busObject_ = new BusObject(*this);
            if (bus.registerObject(objectPath(), QString::fromLatin1(applicationInterface), busObject_,
                                   QDBusConnection::ExportAllSlots) &&
                bus.registerService(options_.busName)) {
                onBus_ = true;
            } else {
                AppLogger::ui().error("The name {} could not be taken on the session bus: {}",
                                      options_.busName.toStdString(), bus.lastError().message().toStdString());
                bus.unregisterObject(objectPath());
            }
        }
    }
    bool onSocket = false;
    if (makePrivateDirectory(options_.runtimeDirectory)) {
        const QString path = QString::fromStdString(socketPath().string());
        // Only the lock holder gets here: a socket file left behind is a dead launch's.
        QLocalServer::removeServer(path);
        server_ = std::make_unique<QLocalServer>();
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        if (server_->listen(path)) {
            onSocket = true;
            connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptSocket);
        } else {
            AppLogger::ui().error("Listening on {} failed: {}", priv(socketPath().string()),
                                  server_->errorString().toStdString());
            server_.reset();
        }
    }
    return onBus_ || onSocket;
}

void SingleInstance::acceptSocket() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!peerIsThisUser(socket->socketDescriptor())) {
            AppLogger::ui().error("Refusing a launch request on the socket from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto buffer = std::make_shared<QByteArray>();
        QPointer<QLocalSocket> guard(socket);
        // A caller that says nothing is dropped.
        QTimer::singleShot(5000, socket, [guard] {
            if (guard) guard->abort();
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, guard, buffer] {
            if (!guard) return;
            buffer->append(guard->readAll());
            if (buffer->size() > maximumHandOverBytes) {
                guard->abort();
                return;
            }
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0) return;
            const auto request = decodeHandOver(buffer->left(end));
            const bool accepted = request && serve(request->first, request->second);
            guard->write(accepted ? "ok\n" : "refused\n");
            guard->flush();
            guard->disconnectFromServer();
        });
    }
}

std::optional<bool> SingleInstance::handOverOnBus(const QStringList& uris, const QString& token, int timeoutMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(options_.busName)) return std::nullopt;
    QVariantMap platformData;
    if (!token.isEmpty()) {
        platformData.insert(tokenKey, token);
        platformData.insert(startupIdKey, token);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(options_.busName, objectPath(),
                                                      QString::fromLatin1(applicationInterface),
                                                      uris.isEmpty() ? "Activate" : "Open");
    if (uris.isEmpty()) call << platformData;
    else call << uris << platformData;
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
    if (reply.errorName() == QLatin1String(nothingUsableError)) return false;
    AppLogger::ui().notice("Handing over on the session bus failed: {}", reply.errorMessage().toStdString());
    return std::nullopt;
}

std::optional<bool> SingleInstance::handOverOnSocket(const QStringList& uris, const QString& token, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath().string()));
    if (!socket.waitForConnected(timeoutMs)) return std::nullopt;
    socket.write(encodeHandOver(uris, token));
    if (!socket.waitForBytesWritten(timeoutMs)) return std::nullopt;
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    while (!answer.contains('\n') && timer.elapsed() < timeoutMs) {
        if (!socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, timeoutMs - timer.elapsed())))) break;
        answer += socket.readAll();
    }
    if (answer.startsWith("ok\n")) return true;
    if (answer.startsWith("refused\n")) return false;
    return std::nullopt;
}

SingleInstance::HandOver SingleInstance::handOver(const QStringList& uris, const QString& activationToken,
                                                  std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    do {
        const int left = static_cast<int>(std::max<qint64>(200, timeout.count() - timer.elapsed()));
        std::optional<bool> answer;
        if (options_.useSessionBus) answer = handOverOnBus(uris, activationToken, left);
        if (!answer) answer = handOverOnSocket(uris, activationToken, std::min(left, 2000));
        if (answer) return *answer ? HandOver::delivered : HandOver::refused;
        // The first launch may still be starting up.
        QThread::msleep(100);
    } while (timer.elapsed() < timeout.count());
    return HandOver::unreachable;
}

}  // namespace vardel

#include "single_instance.moc"

#include "moc_single_instance.cpp"
