#pragma once

// Opening a file in another application, from the desktop's own list of applications: the
// freedesktop desktop-entry database through GIO, with the user's default applications from
// mimeapps.list. Applications are launched by GIO from their Exec line with the file in place of
// its field code, as a program with arguments: never through a shell.

#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;

namespace vardel {

struct ApplicationEntry {
    QString displayName;
    QString id;  // the desktop entry's id ("org.example.Viewer.desktop")
    friend bool operator==(const ApplicationEntry&, const ApplicationEntry&) = default;
};

// The file's content type as the desktop sees it (from its contents and name; from its name alone
// when it cannot be read).
QString contentTypeOf(const std::filesystem::path& file);

// The name of the application that opens the file by default, or "Default App" when there is none.
QString defaultApplicationName(const std::filesystem::path& file);
// The applications that can open the file except the default one, in natural order of their names
// ("App 2" before "App 10").
std::vector<ApplicationEntry> openWithApplications(const std::filesystem::path& file);
// Every application the desktop lists, in natural order, for the chooser.
std::vector<ApplicationEntry> installedApplications();

// Opens files with an application; the reason when it could not be started.
std::optional<QString> openWithApplication(const std::vector<std::filesystem::path>& files, const QString& applicationId);

using OpenFailure = std::function<void(const QString& reason)>;

// Fills a menu: one item per application (titled with its name as it is), a separator when there
// was at least one, then "Other…", which opens the chooser.
void fillOpenWithMenu(QMenu& menu, const std::vector<std::filesystem::path>& files, QWidget* chooserParent,
                      OpenFailure onFailure = {});

// A window listing the installed applications, with a filter; choosing one opens the files with it.
class ApplicationChooser : public QDialog {
    Q_OBJECT
public:
    ApplicationChooser(std::vector<std::filesystem::path> files, OpenFailure onFailure, QWidget* parent = nullptr);

    QListWidget* list() const { return list_; }
    QLineEdit* filter() const { return filter_; }
    // The chosen application; none while nothing is chosen.
    std::optional<ApplicationEntry> chosen() const;

    // Shows the chooser without waiting; the files open when the user picks an application.
    static ApplicationChooser* present(std::vector<std::filesystem::path> files, QWidget* parent, OpenFailure onFailure);

protected:
    void done(int result) override;

private:
    void applyFilter(const QString& text);

    std::vector<std::filesystem::path> files_;
    OpenFailure onFailure_;
    std::vector<ApplicationEntry> applications_;
    QLineEdit* filter_;
    QListWidget* list_;
    QPushButton* open_;
};

}  // namespace vardel
