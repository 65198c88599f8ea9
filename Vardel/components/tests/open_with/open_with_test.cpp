// The open-with machinery over the real desktop-entry database of GIO, read from a temporary
// XDG_DATA_DIRS that main() fills before anything asks GIO: its own applications, a recording
// program that stands in for them, and a mimeapps.list with the default.
#include "Vardel/components/appearance.h"
#include "Vardel/components/open_with.h"
#include "Vardel/components/share_button.h"
#include "Vardel/support/testing/qt_printers.h"

#include "Vardel/support/testing/component_test_support.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

// Every helper builds its paths under this folder, so it stays unset until main() assigns it,
// ahead of makeDatabase(). All tests in the process share it, records included, and nothing clears
// it between them. A test that reads a record therefore needs an application that no other test
// launches: app10, shell and app2 are each started once, and viewer never.
fs::path gRoot;

// Creates missing parent folders and replaces an existing file. The string's own length decides
// how much is written, so bytes that are not text go through unchanged.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The id is both the file name and what openWithApplication() is later given. Empty types leave
// the MimeType line out altogether. The text in more is appended after a line end, so it must
// consist of whole lines that end in their own newline.
void desktopEntry(const std::string& id, const std::string& name, const std::string& exec, const std::string& types,
                  const std::string& folder = "share", const std::string& more = "") {
    write(gRoot / folder / "applications" / id, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
                                                     (types.empty() ? "" : "\nMimeType=" + types) + "\n" + more);
}

// Needs gRoot set. Every Exec line runs the same script; its first argument, such as viewer or
// app2, names the record, and the remaining arguments become the record's lines.
void makeDatabase() {
    const std::string recorder = (gRoot / "bin/record").string();
    // Writes each argument on a line of its own into records/<first argument>.
    write(gRoot / "bin/record", "#!/bin/sh\nname=\"$1\"\nshift\nout=\"" + (gRoot / "records").string() +
                                    "/$name\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.part\"\n"
                                    "mv \"$out.part\" \"$out\"\n");
    ::chmod((gRoot / "bin/record").c_str(), 0755);
    // The script redirects into this folder without creating it, so a launch would leave no record
    // if it were missing.
    fs::create_directories(gRoot / "records");
    fs::create_directories(gRoot / "home-share");
    desktopEntry("org.example.Viewer.desktop", "Viewer", recorder + " viewer %f", "image/png;");
    desktopEntry("org.example.App2.desktop", "App 2", recorder + " app2 %f", "image/png;");
    // Together with App 2 this tests natural order: comparing character by character would put
    // "App 10" before "App 2", because '1' sorts before '2'.
    desktopEntry("org.example.App10.desktop", "App 10", recorder + " app10 %F", "image/png;");
    const std::string root = gRoot.string();
    // The operators after %f are bait. Run by a shell, this line would create pwned and pwned2;
    // split into plain arguments, they merely show up in the record.
    desktopEntry("org.example.Shell.desktop", "Shell Chars",
                 recorder + " shell %f ; touch " + root + "/pwned && echo hacked > " + root + "/pwned2 | cat",
                 "image/png;");
    desktopEntry("org.example.Text.desktop", "Text Editor", recorder + " text %f", "text/plain;");
    // A second folder of entries without the index: its entries say which types they open
    // themselves. A terminal program and a settings module that opens no files are there too.
    desktopEntry("org.example.Painter.desktop", "Painter", recorder + " painter %F", "image/png;image/jpeg;", "share2");
    // Claims image/png and text/plain like the graphical programs do, so only Terminal=true can
    // explain its absence from the lists the tests expect.
    desktopEntry("org.example.Vim.desktop", "Vim", recorder + " vim %F", "text/plain;image/png;", "share2",
                 "Terminal=true\n");
    desktopEntry("org.example.Displays.desktop", "Displays", recorder + " displays", "", "share2",
                 "Categories=Settings;\n");
    // Only image/png gets a default here. For text/plain the tests still expect Text Editor, which
    // the index below lists as the sole application of that type.
    write(gRoot / "config/mimeapps.list", "[Default Applications]\nimage/png=org.example.Viewer.desktop\n");
    // The index that update-desktop-database keeps beside the entries, which GIO reads for types.
    write(gRoot / "share/applications/mimeinfo.cache",
          "[MIME Cache]\nimage/png=org.example.Viewer.desktop;org.example.App2.desktop;org.example.App10.desktop;"
          "org.example.Shell.desktop;\ntext/plain=org.example.Text.desktop;\n");
}

QStringList names(const std::vector<vardel::ApplicationEntry>& entries) {
    QStringList out;
    for (const auto& e : entries) out << e.displayName;
    return out;
}

// A separator becomes "|", so comparing the lists checks where the groups divide as well as the
// titles and their order.
QStringList menuTitles(QMenu& menu) {
    QStringList out;
    for (QAction* a : menu.actions()) out << (a->isSeparator() ? QStringLiteral("|") : a->text());
    return out;
}

// The application runs as a separate process, so this waits up to 30 seconds for its record. The
// script writes to a .part file and renames it when done, so a record that exists is complete.
// Failures come back as a marker in the list, which makes the caller's comparison fail and print
// the reason.
QStringList recorded(const std::string& name) {
    const fs::path record = gRoot / "records" / name;
    if (!QTest::qWaitFor([&] { return fs::exists(record); }, 30000)) return {"<nothing recorded>"};
    QFile file(QString::fromStdString(record.string()));
    if (!file.open(QIODevice::ReadOnly)) return {"<unreadable>"};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    // Each argument ends in a newline, so splitting "a\nb\n" gives "a", "b" and an empty string;
    // only that last one is dropped.
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

class OpenWithTest : public ::testing::Test {
protected:
    // Saves a real PNG, so that both name and content say image/png. A failed save is reported
    // with EXPECT because ASSERT cannot be used in a function that returns a value.
    fs::path picture(const std::string& name) {
        const fs::path file = gRoot / "files" / name;
        fs::create_directories(file.parent_path());
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
        return file;
    }
};

TEST_F(OpenWithTest, TheDefaultIsNamedAndTheOthersComeInNaturalOrder) {
    const fs::path file = picture("cat.png");
    EXPECT_EQ(vardel::contentTypeOf(file), "image/png");
    EXPECT_EQ(vardel::defaultApplicationName(file), "Viewer");
    // Painter's folder has no mimeinfo.cache: its entry's own MimeType puts it in the list. Vim
    // names the type too, but is a terminal program.
    EXPECT_EQ(names(vardel::openWithApplications(file)), (QStringList{"App 2", "App 10", "Painter", "Shell Chars"}));
    QMenu menu;
    vardel::fillOpenWithMenu(menu, {file}, nullptr);
    EXPECT_EQ(menuTitles(menu), (QStringList{"App 2", "App 10", "Painter", "Shell Chars", "|", "Other…"}));
    // The action carries the desktop id in its data, since the title alone does not identify an
    // application.
    EXPECT_EQ(menu.actions()[0]->data().toString(), "org.example.App2.desktop");
}

TEST_F(OpenWithTest, AFileOnlyItsDefaultOpensOffersOnlyOther) {
    const fs::path notes = gRoot / "files/notes.txt";
    write(notes, "plain text\n");
    EXPECT_EQ(vardel::defaultApplicationName(notes), "Text Editor");
    // Vim names text/plain too but is a terminal program, and the default is left out of this
    // list, so nothing remains. The menu then has no separator either.
    EXPECT_TRUE(vardel::openWithApplications(notes).empty());
    QMenu menu;
    vardel::fillOpenWithMenu(menu, {notes}, nullptr);
    EXPECT_EQ(menuTitles(menu), (QStringList{"Other…"}));

    const fs::path odd = gRoot / "files/blob.vardelunknown";
    // The length is given explicitly so that exactly these four bytes are written. No entry in the
    // database handles such a file, which brings out the general name "Default App".
    write(odd, std::string("\x01\x02\x03\xff", 4));
    EXPECT_EQ(vardel::defaultApplicationName(odd), "Default App");
    EXPECT_TRUE(vardel::openWithApplications(odd).empty());
}

TEST_F(OpenWithTest, AFileNameWithShellCharactersReachesTheApplicationAsOneArgument) {
    const fs::path file = picture("a; touch pwned $(id) `id` & x.png");
    QMenu menu;
    vardel::fillOpenWithMenu(menu, {file}, nullptr);
    QAction* app10 = nullptr;
    for (QAction* a : menu.actions())
        if (a->text() == "App 10") app10 = a;
    ASSERT_NE(app10, nullptr);
    app10->trigger();
    // The name contains spaces, a semicolon and substitutions, so any splitting or expansion on
    // the way would give more than one line or a different one.
    EXPECT_EQ(recorded("app10"), (QStringList{QString::fromStdString(file.string())}));
    EXPECT_FALSE(fs::exists(gRoot / "files/pwned"));
}

TEST_F(OpenWithTest, AnExecLineWithShellCharactersNeverReachesAShell) {
    const fs::path file = picture("dog.png");
    // An empty result means that the launch reported no failure. The script uses up "shell" as the
    // record's name, so the record starts with the file's path.
    EXPECT_EQ(vardel::openWithApplication({file}, "org.example.Shell.desktop"), std::nullopt);
    const QString root = QString::fromStdString(gRoot.string());
    EXPECT_EQ(recorded("shell"), (QStringList{QString::fromStdString(file.string()), ";", "touch", root + "/pwned", "&&",
                                             "echo", "hacked", ">", root + "/pwned2", "|", "cat"}));
    EXPECT_FALSE(fs::exists(gRoot / "pwned"));
    EXPECT_FALSE(fs::exists(gRoot / "pwned2"));
}

TEST_F(OpenWithTest, TheChooserListsInstalledApplicationsAndOpensTheChosenOne) {
    const fs::path file = picture("bird.png");
    auto* chooser = vardel::ApplicationChooser::present({file}, nullptr, {});
    QStringList listed;
    for (int i = 0; i < chooser->list()->count(); ++i) listed << chooser->list()->item(i)->text();
    // Only applications that open files: no terminal program, no settings module.
    EXPECT_EQ(listed, (QStringList{"App 2", "App 10", "Painter", "Shell Chars", "Text Editor", "Viewer"}));
    // Filtering hides rows and does not remove them, so the count stays the same and visible rows
    // must be counted. Lower-case "app" matches App 2 and App 10 and nothing else.
    QTest::keyClicks(chooser->filter(), "app");
    int shown = 0;
    for (int i = 0; i < chooser->list()->count(); ++i) shown += chooser->list()->item(i)->isHidden() ? 0 : 1;
    EXPECT_EQ(shown, 2);
    chooser->accept();  // nothing chosen yet: it stays open
    EXPECT_TRUE(chooser->isVisible());
    chooser->list()->setCurrentRow(0);
    ASSERT_EQ(chooser->chosen()->id, "org.example.App2.desktop");
    chooser->accept();
    EXPECT_EQ(recorded("app2"), (QStringList{QString::fromStdString(file.string())}));

    // Cancelling opens nothing.
    auto* cancelled = vardel::ApplicationChooser::present({file}, nullptr, {});
    // Without a filter, row 5 is the sixth name, Viewer, whose record no test creates.
    cancelled->list()->setCurrentRow(5);
    cancelled->reject();
    // There is no event to wait for when nothing should happen, so this gives a wrongly started
    // program time to leave its record.
    QTest::qWait(300);
    EXPECT_FALSE(fs::exists(gRoot / "records/viewer"));
}

// The menus and the chooser over this database, saved as screenshots in every look.
TEST_F(OpenWithTest, MenusAndTheChooserInEveryLook) {
    const fs::path file = picture("gallery.png");
    const fs::path other = picture("gallery-2.png");
    std::map<vardel::Appearance, QImage> chooserShots;
    for (vardel::Appearance a : vardel::allAppearances()) {
        vardel::component_test::ScopedAppearance look(a);
        QMenu openWith;
        vardel::fillOpenWithMenu(openWith, {file}, nullptr);
        // popup() returns at once, where exec() would block the test; the events processed next
        // let the menu be laid out and painted before the screenshot.
        openWith.popup(QPoint(0, 0));
        QCoreApplication::processEvents();
        vardel::component_test::saveScreenshot(openWith, "gallery-open-with-menu", a);
        openWith.close();

        QMenu share;
        // Two files are passed so that the first title has to show the count.
        vardel::ShareButton::fillShareMenu(share, {file, other}, nullptr);
        EXPECT_EQ(menuTitles(share), (QStringList{"Copy 2 File Paths", "Show in File Manager", "|", "Send With"}));
        share.popup(QPoint(0, 0));
        QCoreApplication::processEvents();
        vardel::component_test::saveScreenshot(share, "gallery-share-menu", a);
        QMenu* send = share.actions().back()->menu();
        ASSERT_NE(send, nullptr);
        EXPECT_EQ(menuTitles(*send), (QStringList{"App 2", "App 10", "Painter", "Shell Chars", "|", "Other…"}));
        share.close();

        auto* chooser = vardel::ApplicationChooser::present({file}, nullptr, {});
        chooser->list()->setCurrentRow(1);
        QCoreApplication::processEvents();
        chooserShots[a] = vardel::component_test::saveScreenshot(*chooser, "gallery-application-chooser", a);
        // A pixel close to the corner lies on the bare background, so it shows whether the chooser
        // took on this look's window colour.
        EXPECT_EQ(chooserShots[a].pixelColor(2, 2), vardel::appPalette(a).color(QPalette::Window));
        chooser->reject();
    }
    EXPECT_NE(chooserShots[vardel::Appearance::light], chooserShots[vardel::Appearance::dark]);
}

TEST_F(OpenWithTest, AnApplicationThatIsNotInstalledIsReported) {
    QString reported;
    QMenu menu;
    const auto failure = vardel::openWithApplication({picture("fish.png")}, "org.example.Gone.desktop");
    // Stops here if no failure was reported, because the next line reads the message inside the
    // optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->contains("org.example.Gone.desktop"));
}

}  // namespace

// The test has its own main() because the environment has to be set before QApplication is
// constructed and before GIO is first used. The temporary folder is declared ahead of the
// application, so it is removed only after the application is gone.
int main(int argc, char** argv) {
    // The database must be in place before GIO reads it, once per process.
    QTemporaryDir root(QDir::tempPath() + "/vardel-open-with-XXXXXX");
    if (!root.isValid()) return 1;
    gRoot = fs::path(root.path().toStdString());
    makeDatabase();
    // The desktop's MIME database stays readable; its applications do not.
    fs::create_directories(gRoot / "mime-share");
    fs::create_directory_symlink("/usr/share/mime", gRoot / "mime-share/mime");
    qputenv("XDG_DATA_DIRS",
            QByteArray::fromStdString((gRoot / "share").string() + ":" + (gRoot / "share2").string() + ":" +
                                      (gRoot / "mime-share").string()));
    // Points at an empty folder, which keeps the applications of the user running the tests out of
    // the lists.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((gRoot / "home-share").string()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((gRoot / "config").string()));
    // This folder is never created, so no system-wide mimeapps.list can change the defaults.
    qputenv("XDG_CONFIG_DIRS", QByteArray::fromStdString((gRoot / "config-dirs").string()));
    qputenv("GIO_USE_VFS", "local");
    qputenv("GSETTINGS_BACKEND", "memory");
    // Lets the windows and menus be shown and captured without a display; Qt reads it while
    // constructing QApplication.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vardel::applyAppearance(vardel::Appearance::light);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
