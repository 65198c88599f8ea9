// A home of the program's own under a temporary folder: the XDG folders it keeps its library,
// settings, caches and socket in, and the environment that points the program at them (offscreen,
// no session bus unless one is given).
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <filesystem>

namespace vardel::test {

class TemporaryHome {
public:
    TemporaryHome() {
        for (const char* sub : {"home", "config", "data/Vardel", "cache", "runtime"})
            std::filesystem::create_directories(root() / sub);
        std::filesystem::permissions(root() / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }

    std::filesystem::path root() const { return std::filesystem::path(dir.path().toStdString()); }
    QString path(const char* sub) const { return QString::fromStdString((root() / sub).string()); }
    std::filesystem::path store() const { return root() / "data" / "Vardel" / "Vardel.sqlite"; }

    QProcessEnvironment environment() const {
        QProcessEnvironment e;
        e.insert("HOME", path("home"));
        e.insert("XDG_CONFIG_HOME", path("config"));
        e.insert("XDG_DATA_HOME", path("data"));
        e.insert("XDG_CACHE_HOME", path("cache"));
        e.insert("XDG_RUNTIME_DIR", path("runtime"));
        e.insert("PATH", qEnvironmentVariable("PATH"));
        e.insert("LANG", "C.UTF-8");
        e.insert("QT_QPA_PLATFORM", "offscreen");
        e.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path("runtime") + "/no-bus");
        // No host outside this machine: the model hub's address is a closed port of the loopback
        // address, so the sizes and pins the program reads at start fail at once. A test that
        // serves a hub of its own points HF_ENDPOINT at it.
        e.insert("HF_ENDPOINT", "https://127.0.0.1:9");
        // A test run: a build with diagnostics endpoints sends nothing from it.
        e.insert("VARDEL_TEST_RUN", "1");
        // A program built with a sanitizer runs under the test's own settings and suppressions.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (qEnvironmentVariableIsSet(name)) e.insert(name, qEnvironmentVariable(name));
        return e;
    }

private:
    QTemporaryDir dir;
};

}  // namespace vardel::test
