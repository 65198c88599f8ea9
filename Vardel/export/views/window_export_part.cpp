/*
 * Wires exporting into one project window: it builds the exporter, fills in the callbacks its
 * model needs for asking and reporting, creates the presenter, and hands the exporter to the
 * window's state. The callbacks hold the window and the notification service through QPointer, so
 * one that runs after either is destroyed finds null instead of a dangling pointer. The quit hook
 * is shared by the whole process.
 */
#include "Vardel/export/views/window_export_part.h"

#include "Vardel/export/project_window_export.h"
#include "Vardel/export/views/export_presenter.h"
#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/shell/message_box_dialogs.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/work_notifications.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/views/project_window_view.h"

#include <QCoreApplication>
#include <QPointer>
#include <QStackedWidget>

namespace vardel {

void attachWindowExport(ProjectWindowState& state, ServiceContainer& container, QWidget* window) {
    auto exporter = std::make_shared<ProjectWindowExport>(state, state.services().defaults, MediaWorkLimiter::shared().permits());
    // This reference stays valid after the exporter is moved into the state at the end, since
    // moving a shared_ptr leaves the object where it is.
    ExportModel& model = exporter->model();
    QPointer<QWidget> parent(window);
    model.chooseFolder = [parent](int count, ExportModel::FolderAnswer done) {
        chooseFolder(parent, ExportModel::folderPanelMessage(count), QStringLiteral("Export"), std::move(done));
    };
    // A container without notifications drops the report of a closed window.
    WorkNotificationService* notices = container.isRegistered(services::workNotifications)
                                           ? &container.resolve<WorkNotificationService>(services::workNotifications)
                                           : nullptr;
    QPointer<WorkNotificationService> guard(notices);
    // The body is the summary, then the flush note if there is one, then a line per failure such
    // as "a.png: reason".
    model.reportWithoutWindow = [guard](const ExportReport& report) {
        if (!guard) return;
        QString body = ExportModel::summary(report.exported, report.folderName) + QLatin1Char('.');
        if (report.folderFlushFailed) body += QLatin1Char('\n') + ExportModel::folderFlushFailedNote(report.folderName);
        for (const auto& f : report.failures) body += QLatin1Char('\n') + f.name + QStringLiteral(": ") + f.reason;
        guard->postNotice({ExportModel::reportTitle(report), body, std::nullopt, std::nullopt});
    };
    auto* presenter = new ExportPresenter(model, window);
    // The sheet hangs over the window's content, between the sidebar and the inspector.
    if (auto* view = dynamic_cast<ProjectWindowView*>(window)) {
        QPointer<ProjectWindowView> guardView(view);
        // Global coordinates; an empty rectangle means there is no visible content to hang over.
        presenter->sheetArea = [guardView]() -> QRect {
            if (!guardView || !guardView->contentStack() || !guardView->contentStack()->isVisible()) return {};
            QWidget* content = guardView->contentStack();
            return {content->mapToGlobal(QPoint(0, 0)), content->size()};
        };
    }
    // Quitting lets the copies being written finish and starts no other: none is left half-written.
    static const bool quitHooked = [] {
        // The static initializer runs on the first call only, so further windows add no second
        // connection. The application object must already exist by then.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { ExportModel::finishAllRuns(); });
        return true;
    }();
    (void)quitHooked;
    state.setExporter(std::move(exporter));
}

}  // namespace vardel
