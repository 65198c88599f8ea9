#include "Vardel/shell/shell_window.h"

#include "Vardel/app/app_state.h"

#include <QCloseEvent>
#include <QTimer>

namespace vardel {

ShellWindow::ShellWindow(Kind kind, quint64 number, std::optional<QUuid> projectID, QWidget* parent)
    : QMainWindow(parent), kind_(kind), number_(number), projectID_(std::move(projectID)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(identifier());
}

ShellWindow::~ShellWindow() {
    if (!wentAway_ && cameUp_ && wentAway) {
        wentAway_ = true;
        wentAway(*this);
    }
}

QString ShellWindow::identifier() const {
    switch (kind_) {
    case Kind::picker: return QStringLiteral("projectPicker");
    case Kind::project: return "mainApp-" + (projectID_ ? uuidText(*projectID_) : QString());
    case Kind::settings: return QStringLiteral("settings");
    }
    return {};
}

void ShellWindow::closeWithoutAsking() {
    closingWithoutAsking_ = true;
    close();
}

void ShellWindow::closeEvent(QCloseEvent* event) {
    if (!closingWithoutAsking_ && closeRequested && !closeRequested(*this)) {
        event->ignore();
        return;
    }
    event->accept();
    if (!wentAway_ && cameUp_ && wentAway) {
        wentAway_ = true;
        wentAway(*this);
    }
}

void ShellWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (cameUp_) return;
    cameUp_ = true;
    if (cameUp) cameUp(*this);
}

bool ShellWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::Paint || event->type() == QEvent::UpdateRequest) {
        if (!painted_ && isVisible()) {
            painted_ = true;
            QTimer::singleShot(0, this, [this] { Q_EMIT firstPaint(); });
        }
    }
    return handled;
}

}  // namespace vardel

#include "moc_shell_window.cpp"
