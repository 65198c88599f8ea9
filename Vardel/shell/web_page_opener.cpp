#include "Vardel/shell/web_page_opener.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

namespace vardel {

namespace {
// How long xdg-open's failure is waited for before the page counts as opened.
constexpr int kLauncherVerdictMs = 5000;
}  // namespace

void openWebPage(const QUrl& url, std::function<void(bool opened)> done) {
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (launcher.isEmpty()) {
        const bool opened = QDesktopServices::openUrl(url);
        if (done) done(opened);
        return;
    }
    // The process outlives this call; it deletes itself when the launcher exits. It is never
    // killed: the browser it started is the user's.
    auto* process = new QProcess;
    process->setProgram(launcher);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
    const auto decide = [answer](bool opened) {
        if (!*answer) return;
        auto call = std::move(*answer);
        *answer = nullptr;
        call(opened);
    };
    QObject::connect(process, &QProcess::finished, process, [process, decide](int code, QProcess::ExitStatus status) {
        decide(status == QProcess::NormalExit && code == 0);
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, decide](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        decide(false);
        process->deleteLater();
    });
    QTimer::singleShot(kLauncherVerdictMs, process, [decide] { decide(true); });
    process->start();
}

}  // namespace vardel
