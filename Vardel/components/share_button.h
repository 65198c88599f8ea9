#pragma once

// The toolbar's share button. On this desktop sharing means what the desktop offers for files:
// copying their paths, showing them in the file manager, and sending them to an installed
// application (the applications that open such files). The files are asked for at the moment of
// the press; with none, nothing opens.

#include "Vardel/app/base/file_sharing.h"

#include <QPointer>
#include <QToolButton>

#include <functional>

class QMenu;

namespace vardel {

class ShareButton : public QToolButton {
    Q_OBJECT
public:
    explicit ShareButton(std::function<FileList()> files, QWidget* parent = nullptr);

    // The menu the last press opened, while it is open.
    QMenu* openMenu() const;
    // Fills a menu with the share actions for files.
    static void fillShareMenu(QMenu& menu, const FileList& files, QWidget* chooserParent);

private:
    void press();

    std::function<FileList()> files_;
    // Cleared by the menu's own destruction, also when the menu goes as a child of this button.
    QPointer<QMenu> menu_;
};

}  // namespace vardel
