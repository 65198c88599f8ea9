#pragma once

// Shows the window's name prompts as name sheets over a widget's window: the collections' "New
// Collection" and "Rename Collection", the saved views' "Save as View" and "Rename View". A sheet
// opens when its prompt appears and closes when the prompt is gone; a confirmed name goes to the
// model that asked, and a failure keeps the sheet open with its message.

#include <QObject>
#include <QPointer>
#include <QString>

namespace vardel {

class NameSheet;
class ProjectWindowState;

class NamePromptPresenter : public QObject {
    Q_OBJECT
public:
    NamePromptPresenter(ProjectWindowState& window, QWidget* host);
    ~NamePromptPresenter() override;

    NameSheet* sheet() const;
    // Opens, replaces or closes the sheet to match the window's prompts.
    void refresh();

private:
    void close();
    ProjectWindowState& window_;
    QPointer<QWidget> host_;
    QPointer<NameSheet> sheet_;
    QString shownIdentity_;
};

}  // namespace vardel
