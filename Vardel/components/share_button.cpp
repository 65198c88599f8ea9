#include "Vardel/components/share_button.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/open_with.h"
#include "Vardel/components/symbol_icons.h"

#include <QGuiApplication>
#include <QMenu>

namespace vardel {

ShareButton::ShareButton(std::function<FileList()> files, QWidget* parent) : QToolButton(parent), files_(std::move(files)) {
    setText(tr("Share"));
    setToolTip(tr("Share"));
    setAccessibleName(tr("Share"));
    setIcon(SymbolIcons::icon("square.and.arrow.up", systemColors(QGuiApplication::palette()).label));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setAutoRaise(true);
    connect(this, &QToolButton::clicked, this, &ShareButton::press);
}

void ShareButton::fillShareMenu(QMenu& menu, const FileList& files, QWidget* chooserParent) {
    QAction* copy = menu.addAction(files.size() == 1 ? tr("Copy File Path") : tr("Copy %1 File Paths").arg(files.size()));
    connect(copy, &QAction::triggered, &menu, [files] { copyFilePaths(files); });
    QAction* reveal = menu.addAction(tr("Show in File Manager"));
    connect(reveal, &QAction::triggered, &menu, [files] { revealInFileManager(files); });
    menu.addSeparator();
    QMenu* send = menu.addMenu(tr("Send With"));
    fillOpenWithMenu(*send, files, chooserParent);
}

QMenu* ShareButton::openMenu() const { return menu_.data(); }

void ShareButton::press() {
    // Asked now, so the files are those of this moment.
    const FileList files = files_ ? files_() : FileList{};
    if (files.empty()) return;
    if (menu_) menu_->close();
    menu_ = new QMenu(this);
    menu_->setAttribute(Qt::WA_DeleteOnClose);
    fillShareMenu(*menu_, files, window());
    menu_->popup(mapToGlobal(QPoint(0, height())));
}

}  // namespace vardel

#include "moc_share_button.cpp"
