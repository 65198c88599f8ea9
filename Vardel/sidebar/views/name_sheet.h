#pragma once

// The small sheet in which a name is typed: a title, a field, a hint or the presenter's failure
// text, Cancel and the confirm button. The confirm button is offered only for a name that is not
// blank; the trimmed name goes to the presenter, whose answer says whether it was saved. The sheet
// never closes itself on a commit: the presenter closes it.

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace vardel {

class NameSheet : public QDialog {
    Q_OBJECT
public:
    struct Texts {
        QString title;
        QString confirmLabel;
        std::optional<QString> hint;
        QString failureMessage;
    };
    NameSheet(Texts texts, const QString& initialName, std::function<bool(const QString&)> onCommit,
              std::function<void()> onCancel, QWidget* parent = nullptr);

    void commit();
    bool saveFailed() const { return saveFailed_; }
    QLineEdit* nameField() const { return field_; }
    QPushButton* confirmButton() const { return confirm_; }
    QLabel* noteLabel() const { return note_; }

protected:
    void reject() override;

private:
    void refresh();
    Texts texts_;
    std::function<bool(const QString&)> onCommit_;
    std::function<void()> onCancel_;
    bool saveFailed_ = false;
    QLineEdit* field_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* confirm_ = nullptr;
};

}  // namespace vardel
