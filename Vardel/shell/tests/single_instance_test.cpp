// The single-instance guard within one process: the lock is held once, a later instance hands its
// addresses over the socket and learns the answer, and what arrives on the socket is checked before
// it is acted on. The hand-over between real processes and over the session bus is in
// vardel_process_test.
#include "Vardel/shell/single_instance.h"

#include "Vardel/support/testing/event_pump.h"

#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>

namespace vardel {
namespace {

namespace fs = std::filesystem;

template <typename T>
bool ready(std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstance::Options options() const {
        SingleInstance::Options o;
        o.lockFile = root() / "data" / "Vardel.lock";
        o.runtimeDirectory = root() / "runtime";
        o.useSessionBus = false;
        return o;
    }
    fs::path root() const { return fs::path(dir.path().toStdString()); }

    // Hands uris over from another thread while this one runs the event loop for the first.
    SingleInstance::HandOver handOver(const QStringList& uris) {
        SingleInstance later(options());
        EXPECT_FALSE(later.tryLock());
        auto answer =
            std::async(std::launch::async, [&] { return later.handOver(uris, "token", std::chrono::seconds(5)); });
        EXPECT_TRUE(test::pumpUntil([&] { return ready(answer); }));
        return answer.get();
    }
    // Writes raw bytes on the socket and answers the reply line.
    QByteArray sendRaw(const QByteArray& bytes) {
        auto reply = std::async(std::launch::async, [this, bytes] {
            QLocalSocket socket;
            socket.connectToServer(QString::fromStdString((root() / "runtime" / "instance.socket").string()));
            if (!socket.waitForConnected(5000)) return QByteArray("no connection");
            socket.write(bytes);
            socket.waitForBytesWritten(5000);
            QByteArray answer;
            while (!answer.contains('\n') && socket.waitForReadyRead(5000)) answer += socket.readAll();
            return answer;
        });
        EXPECT_TRUE(test::pumpUntil([&] { return ready(reply); }));
        return reply.get();
    }

    QTemporaryDir dir;
    std::vector<std::pair<QStringList, QString>> requests;
};

TEST_F(SingleInstanceTest, ALaterInstanceHandsOverAndHearsTheAnswer) {
    SingleInstance first(options());
    ASSERT_TRUE(first.tryLock());
    ASSERT_TRUE(first.listen([this](const QStringList& uris, const QString& token) {
        requests.emplace_back(uris, token);
        return !uris.contains("file:///nothing-usable");
    }));
    EXPECT_FALSE(first.isOnBus());
    EXPECT_EQ(fs::status(root() / "runtime").permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_EQ(handOver({"file:///home/someone/Renders"}), SingleInstance::HandOver::delivered);
    EXPECT_EQ(handOver({}), SingleInstance::HandOver::delivered);
    EXPECT_EQ(handOver({"file:///nothing-usable"}), SingleInstance::HandOver::refused);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], std::make_pair(QStringList{"file:///home/someone/Renders"}, QString("token")));
    EXPECT_TRUE(requests[1].first.isEmpty());
}

TEST_F(SingleInstanceTest, WhatArrivesOnTheSocketIsCheckedFirst) {
    SingleInstance first(options());
    ASSERT_TRUE(first.tryLock());
    ASSERT_TRUE(first.listen([this](const QStringList& uris, const QString& token) {
        requests.emplace_back(uris, token);
        return true;
    }));
    EXPECT_EQ(sendRaw("not json\n"), "refused\n");
    EXPECT_EQ(sendRaw("{\"uris\": \"file:///a\"}\n"), "refused\n");
    EXPECT_EQ(sendRaw("{\"uris\": [\"file:///a\", 7]}\n"), "refused\n");
    EXPECT_EQ(sendRaw("[\"file:///a\"]\n"), "refused\n");
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(sendRaw(encodeHandOver({"file:///a", "file:///b"}, "t")), "ok\n");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, (QStringList{"file:///a", "file:///b"}));
}

TEST_F(SingleInstanceTest, WithNobodyListeningTheHandOverSaysSoInTime) {
    SingleInstance alone(options());
    ASSERT_TRUE(alone.tryLock());  // holds the lock but never listens
    SingleInstance later(options());
    EXPECT_FALSE(later.tryLock());
    EXPECT_EQ(later.handOver({"file:///a"}, {}, std::chrono::milliseconds(300)), SingleInstance::HandOver::unreachable);
}

}  // namespace
}  // namespace vardel
