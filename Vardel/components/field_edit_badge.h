#pragma once

// The "Edited" capsule after the title of a field whose value the user changed in the application
// (scans keep such values). A click opens a menu that shows the value the file holds and offers to
// go back to it.

#include <QAbstractButton>
#include <QString>

#include <functional>
#include <optional>

class QMenu;

namespace vardel {

struct FieldEditMark {
    // The file's value: absent shows none; empty means the file holds none.
    std::optional<QString> fileValue;
    std::function<void()> revert;
};

// The file value as the menu shows it: line feeds become spaces, and a text longer than 80
// user-perceived characters is cut after the 80th with "…" appended (never inside a character
// made of several code points: emoji sequences, combining marks).
QString editMarkDisplayValue(const QString& fileValue);

class FieldEditBadge : public QAbstractButton {
    Q_OBJECT
public:
    // title: the field's title as the caller passed it (not sentence-cased).
    FieldEditBadge(QString title, FieldEditMark mark, QWidget* parent = nullptr);

    void setMark(FieldEditMark mark);
    const FieldEditMark& mark() const { return mark_; }
    const QString& title() const { return title_; }

    // Fills a menu with what the badge's menu holds: the file value and a divider when there is a
    // file value, then "Revert to File Metadata".
    void fillMenu(QMenu& menu) const;
    // The menu the last click opened, while it is open.
    QMenu* openMenu() const { return menu_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showMenu();

    QString title_;
    FieldEditMark mark_;
    QMenu* menu_ = nullptr;
};

}  // namespace vardel
