// A page goes to the desktop's launcher, and its failure status reaches the caller.

#include "Vardel/shell/web_page_opener.h"
#include "Vardel/support/testing/event_pump.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace vardel {
namespace {

// A launcher of this test's own on PATH, in place of the desktop's: it records the address and
// exits with the given status, as xdg-open does when no browser is there (3) or one took the page.
class WebPageOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        savedPath = qgetenv("PATH");
        qputenv("PATH", dir.path().toLocal8Bit() + ":/usr/bin:/bin");
    }
    void TearDown() override { qputenv("PATH", savedPath); }
    void launcherExits(int code) {
        QFile script(dir.filePath(QStringLiteral("xdg-open")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\nexit %2\n")
                         .arg(dir.filePath(QStringLiteral("address")))
                         .arg(code)
                         .toLocal8Bit());
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    std::optional<bool> open(const QUrl& url) {
        std::optional<bool> answer;
        int calls = 0;
        openWebPage(url, [&](bool opened) {
            answer = opened;
            ++calls;
        });
        EXPECT_TRUE(test::pumpUntil([&] { return answer.has_value(); }));
        test::pumpFor(50);
        EXPECT_EQ(calls, 1);
        return answer;
    }
    QString address() const {
        QFile f(dir.filePath(QStringLiteral("address")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QTemporaryDir dir;
    QByteArray savedPath;
};

TEST_F(WebPageOpenerTest, NoBrowserBehindTheLauncherIsAFailure) {
    launcherExits(3);
    EXPECT_EQ(open(QUrl(QStringLiteral("https://vardel.app/support"))), false);
    EXPECT_EQ(address(), QStringLiteral("https://vardel.app/support"));
}

TEST_F(WebPageOpenerTest, ALauncherThatSucceedsOpenedThePage) {
    launcherExits(0);
    EXPECT_EQ(open(QUrl(QStringLiteral("https://vardel.app/privacy-policy"))), true);
    EXPECT_EQ(address(), QStringLiteral("https://vardel.app/privacy-policy"));
}

}  // namespace
}  // namespace vardel
