#include "Vardel/shell/message_box_dialogs.h"

#include "Vardel/support/media_kind.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace vardel {

namespace {

QMessageBox* makeBox(QMessageBox::Icon icon, const QString& title, const QString& message) {
    QWidget* parent = QApplication::activeWindow();
    auto* box = new QMessageBox(icon, title, title, QMessageBox::NoButton, parent);
    box->setInformativeText(message);
    // Texts can be selected and copied (an address, a file name, an error).
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

// The label of a box's informative text.
QLabel* informativeLabel(const QMessageBox& box) {
    return box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
}

}  // namespace

MessageBoxDialogs::MessageBoxDialogs() = default;
MessageBoxDialogs::~MessageBoxDialogs() { hideFinishingSaves(); }

void MessageBoxDialogs::showAlert(const AlertText& alert, std::function<void()> closed) {
    QMessageBox* box = makeBox(QMessageBox::Warning, alert.title, alert.message);
    box->addButton(alert.button, QMessageBox::AcceptRole);
    QObject::connect(box, &QMessageBox::finished, box, [closed = std::move(closed)](int) {
        if (closed) closed();
    });
    box->open();
}

void MessageBoxDialogs::confirm(const ConfirmationText& confirmation, std::function<void(bool)> done) {
    QMessageBox* box = makeBox(QMessageBox::Warning, confirmation.title, confirmation.message);
    QPushButton* cancel = box->addButton(confirmation.cancelButton, QMessageBox::RejectRole);
    QPushButton* confirm =
        box->addButton(confirmation.confirmButton, confirmation.destructive ? QMessageBox::DestructiveRole
                                                                            : QMessageBox::AcceptRole);
    // A destructive action is never the default: Enter cancels.
    box->setDefaultButton(confirmation.destructive ? cancel : confirm);
    box->setEscapeButton(cancel);
    QObject::connect(box, &QMessageBox::finished, box, [box, confirm, done = std::move(done)](int) {
        if (done) done(box->clickedButton() == confirm);
    });
    box->open();
}

void MessageBoxDialogs::present(const DialogText& dialog,
                                std::function<void(std::optional<std::size_t>)> done) {
    QMessageBox* box = makeBox(QMessageBox::Warning, dialog.title, dialog.message);
    std::vector<QPushButton*> buttons;
    QPushButton* cancel = nullptr;
    QPushButton* preferred = nullptr;
    bool destructive = false;
    for (const DialogButton& b : dialog.buttons) {
        const auto role = b.role == DialogButton::Role::cancel        ? QMessageBox::RejectRole
                          : b.role == DialogButton::Role::destructive ? QMessageBox::DestructiveRole
                                                                      : QMessageBox::AcceptRole;
        QPushButton* button = box->addButton(b.title, role);
        buttons.push_back(button);
        if (b.role == DialogButton::Role::cancel) cancel = button;
        else if (!preferred) preferred = button;
        destructive = destructive || b.role == DialogButton::Role::destructive;
    }
    // Enter never confirms a destructive action.
    if (cancel && destructive) box->setDefaultButton(cancel);
    else if (preferred) box->setDefaultButton(preferred);
    if (cancel) box->setEscapeButton(cancel);
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, done = std::move(done)](int) {
        if (!done) return;
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (box->clickedButton() == buttons[i]) return done(i);
        done(std::nullopt);
    });
    box->open();
}

void MessageBoxDialogs::confirmQuit(const QString& informativeText, std::function<void(bool)> done) {
    QMessageBox* box = makeBox(QMessageBox::Warning, QStringLiteral("Quit Vardel?"), informativeText);
    QPushButton* quit = box->addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(quit);
    box->setEscapeButton(cancel);
    QObject::connect(box, &QMessageBox::finished, box, [box, quit, done = std::move(done)](int) {
        if (done) done(box->clickedButton() == quit);
    });
    quitQuestion_ = box;
    box->open();
}

QMessageBox* MessageBoxDialogs::quitQuestion() const { return quitQuestion_.data(); }

void MessageBoxDialogs::updateQuitQuestion(const QString& informativeText) {
    if (!quitQuestion_ || !quitQuestion_->isVisible()) return;
    // A text that fits in the room the current one has keeps that room (at the top of it), so that
    // a shorter text does not shrink the box and move the buttons from under a pointer on its way to
    // them; a longer one lets the box fit itself to it.
    if (QLabel* details = informativeLabel(*quitQuestion_)) {
        const QRect room = details->contentsRect();
        const QRect needed = details->fontMetrics().boundingRect(QRect(room.topLeft(), QSize(room.width(), 1 << 20)),
                                                                 int(Qt::TextWordWrap), informativeText);
        const bool fits = needed.width() <= room.width() && needed.height() <= room.height();
        details->setMinimumSize(fits ? details->size() : QSize());
    }
    quitQuestion_->setInformativeText(informativeText);
}

void MessageBoxDialogs::showFinishingSaves(std::function<void()> quitAnyway) {
    hideFinishingSaves();
    QMessageBox* box = makeBox(QMessageBox::Information, QStringLiteral("Finishing saves…"),
                               QStringLiteral("Vardel quits as soon as the last changes are saved."));
    QPushButton* anyway = box->addButton(QStringLiteral("Quit Anyway"), QMessageBox::DestructiveRole);
    QObject::connect(box, &QMessageBox::finished, box, [box, anyway, quitAnyway = std::move(quitAnyway)](int) {
        if (box->clickedButton() == anyway && quitAnyway) quitAnyway();
    });
    finishingSaves_ = box;
    box->open();
}

void MessageBoxDialogs::hideFinishingSaves() {
    if (!finishingSaves_) return;
    QMessageBox* box = finishingSaves_;
    finishingSaves_.clear();
    QObject::disconnect(box, &QMessageBox::finished, nullptr, nullptr);
    box->close();
}

void ShellDialogs::present(const DialogText& dialog, std::function<void(std::optional<std::size_t>)> done) {
    std::optional<std::size_t> cancel;
    std::optional<std::size_t> other;
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
        if (dialog.buttons[i].role == DialogButton::Role::cancel) cancel = cancel.value_or(i);
        else other = other.value_or(i);
    }
    if (!cancel || !other) {
        AlertText alert{dialog.title, dialog.message};
        if (!dialog.buttons.empty()) alert.button = dialog.buttons.front().title;
        const bool one = !dialog.buttons.empty();
        showAlert(alert, [done = std::move(done), one] {
            if (done) done(one ? std::optional<std::size_t>(0) : std::nullopt);
        });
        return;
    }
    ConfirmationText text{dialog.title, dialog.message, dialog.buttons[*other].title, dialog.buttons[*cancel].title,
                          dialog.buttons[*other].role == DialogButton::Role::destructive};
    confirm(text, [done = std::move(done), cancel, other](bool confirmed) {
        if (done) done(confirmed ? other : cancel);
    });
}

void chooseFolder(QWidget* parent, const QString& title, const QString& acceptLabel,
                  std::function<void(std::optional<std::filesystem::path>)> done) {
    auto* dialog = new QFileDialog(parent, title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, acceptLabel);
    // The user's own folders, never the folder the program happened to be started in.
    dialog->setDirectory(QDir::homePath());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    auto answered = std::make_shared<bool>(false);
    auto callback = std::make_shared<std::function<void(std::optional<std::filesystem::path>)>>(std::move(done));
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answered, callback](const QString& file) {
        *answered = true;
        if (*callback) (*callback)(std::filesystem::path(file.toLocal8Bit().toStdString()));
    });
    QObject::connect(dialog, &QFileDialog::finished, dialog, [answered, callback](int) {
        if (!*answered && *callback) (*callback)(std::nullopt);
        *answered = true;
    });
    dialog->open();
}

QStringList mediaFileFilters() {
    const auto patterns = [](std::initializer_list<MediaKind> kinds) {
        QStringList out;
        for (MediaKind kind : kinds)
            for (std::string_view e : pathExtensions(kind)) {
                const QString extension = QString::fromLatin1(e.data(), static_cast<qsizetype>(e.size()));
                out << QStringLiteral("*.") + extension << QStringLiteral("*.") + extension.toUpper();
            }
        return out.join(QLatin1Char(' '));
    };
    return {QStringLiteral("Images, Videos and Audio (%1)").arg(patterns({MediaKind::image, MediaKind::video, MediaKind::audio})),
            QStringLiteral("Images (%1)").arg(patterns({MediaKind::image})),
            QStringLiteral("Videos (%1)").arg(patterns({MediaKind::video})),
            QStringLiteral("Audio (%1)").arg(patterns({MediaKind::audio})), QStringLiteral("All Files (*)")};
}

std::filesystem::path addFilesStartFolder(const std::optional<std::string>& projectFolder,
                                          const std::optional<std::string>& subfolder) {
    if (!projectFolder || projectFolder->empty()) return {};
    const std::filesystem::path root(*projectFolder);
    std::error_code ec;
    if (subfolder && !subfolder->empty()) {
        const std::filesystem::path inside = root / *subfolder;
        if (std::filesystem::is_directory(inside, ec)) return inside;
    }
    if (std::filesystem::is_directory(root, ec)) return root;
    return {};
}

void chooseFiles(QWidget* parent, const QString& title, const std::filesystem::path& startIn,
                 std::function<void(std::vector<std::filesystem::path>)> done) {
    auto* dialog = new QFileDialog(parent, title);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilters(mediaFileFilters());
    std::error_code ec;
    dialog->setDirectory(!startIn.empty() && std::filesystem::is_directory(startIn, ec)
                             ? QString::fromStdString(startIn.string())
                             : QDir::homePath());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [done = std::move(done)](const QStringList& names) {
        std::vector<std::filesystem::path> files;
        for (const QString& name : names) files.emplace_back(name.toStdString());
        if (done) done(std::move(files));
    });
    dialog->open();
}

void chooseProjectFolder(QWidget* parent, std::function<void(std::optional<std::filesystem::path>)> done) {
    chooseFolder(parent, QStringLiteral("Select a folder containing images and videos"), QStringLiteral("Open"),
                 std::move(done));
}

}  // namespace vardel
