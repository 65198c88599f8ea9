#pragma once

// Paints the sidebar's rows: section headers, rows with a symbol, a name and a count at the right
// (or the verb and a spinner of a running folder operation), the drop highlight, the broken
// project folder; and gives folder rows their inline name field.

#include <QFont>
#include <QString>
#include <QStyledItemDelegate>

namespace vardel {

class SidebarRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

    // The spinner's phase, advanced by the view while an operation runs.
    void setSpinnerPhase(int phase) { phase_ = phase; }

    // The texts a row shows as they fit its rectangle: its name and, for the broken project
    // folder, the note after it.
    struct ShownTexts {
        QString name;
        QString note;
    };
    ShownTexts shownTexts(const QStyleOptionViewItem& option, const QModelIndex& index) const;

    // A name and a note after it in width (gap apart): the name wins the space, whole when it
    // fits, else elided, and then without the note; the note takes what is left, elided, and is
    // left out where less than its first word would show.
    static ShownTexts fitNameAndNote(const QString& name, const QFont& nameFont, const QString& note,
                                     const QFont& noteFont, int width, int gap);
    static constexpr int noteGap = 6;

private:
    int phase_ = 0;
};

}  // namespace vardel
