#pragma once

// Media files that tests make with the ffmpeg command (on PATH=/usr/bin:/bin, its errors reported
// as a test failure): header-only, for any area's tests.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>

namespace vardel::testing_media {

inline bool runFFmpeg(const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment;
    environment.insert("PATH", "/usr/bin:/bin");
    process.setProcessEnvironment(environment);
    process.start("ffmpeg", QStringList{"-nostdin", "-loglevel", "error", "-y"} + arguments);
    if (!process.waitForFinished(120000)) return false;
    if (process.exitCode() != 0) ADD_FAILURE() << process.readAllStandardError().toStdString();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

inline QString q(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace vardel::testing_media
