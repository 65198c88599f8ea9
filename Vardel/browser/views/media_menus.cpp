#include "Vardel/browser/views/media_menus.h"

#include "Vardel/components/context_menus.h"
#include "Vardel/components/open_with.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/window/project_window_state.h"

#include <QAction>
#include <QDesktopServices>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QUrl>

namespace vardel {

namespace {

void addRows(QMenu& menu, const std::vector<MediaGridContextMenuEntry>& rows, QWidget* chooserParent) {
    using Kind = MediaGridContextMenuEntry::Kind;
    menu.setToolTipsVisible(true);
    for (const auto& row : rows) {
        switch (row.kind) {
        case Kind::separator: menu.addSeparator(); break;
        case Kind::item: {
            QAction* action = menu.addAction(row.title);
            action->setData(row.id);
            action->setEnabled(static_cast<bool>(row.run));
            if (row.toolTip) action->setToolTip(*row.toolTip);
            if (row.keyEquivalent == QStringLiteral(" ")) action->setShortcut(QKeySequence(Qt::Key_Space));
            action->setShortcutContext(Qt::WidgetShortcut);
            if (row.run) QObject::connect(action, &QAction::triggered, &menu, [run = row.run] { run(); });
            break;
        }
        case Kind::submenu: {
            QMenu* sub = menu.addMenu(row.title);
            sub->menuAction()->setData(row.id);
            addRows(*sub, row.children, chooserParent);
            break;
        }
        case Kind::openWith: {
            QMenu* sub = menu.addMenu(QStringLiteral("Open With"));
            sub->menuAction()->setData(row.id);
            fillOpenWithMenu(*sub, {row.openWithFile}, chooserParent);
            break;
        }
        }
    }
}

}  // namespace

QMenu* makeMediaMenu(const MediaGridContextMenuContent& content, ContextMenuArea& area, QWidget* parent) {
    std::optional<QString> appName;
    if (content.mediaURL) appName = defaultApplicationName(*content.mediaURL);
    QMenu* menu = area.makeMenu({}, parent);
    addRows(*menu, content.menuEntries(appName), parent);
    return menu;
}

QMenu* makeFolderMenu(const FolderMenuActions& actions, ContextMenuArea& area, QWidget* parent) {
    QMenu* menu = area.makeMenu({}, parent);
    for (const auto& row : FolderMenuItems::entries(actions)) {
        if (row.kind == FolderMenuEntry::Kind::separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(row.title);
        action->setData(row.id);
        action->setEnabled(row.isEnabled && row.run);
        if (row.run) QObject::connect(action, &QAction::triggered, menu, [run = row.run] { run(); });
    }
    return menu;
}

MediaMenuHooks mediaFileHooks(ProjectWindowState& window, std::shared_ptr<MediaEntity> media,
                              std::shared_ptr<ProjectEntity> project, QWidget* chooserParent) {
    MediaMenuHooks hooks;
    hooks.openFile = [](const std::filesystem::path& file) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    };
    QPointer<ProjectWindowState> w(&window);
    hooks.revealFile = [w, media = std::move(media), project = std::move(project)](const std::filesystem::path&) {
        if (w) w->revealInFileManager(media->relativePath(), project);
    };
    hooks.chooseApplication = [chooserParent](const std::filesystem::path& file) {
        ApplicationChooser::present({file}, chooserParent, {});
    };
    return hooks;
}

}  // namespace vardel
