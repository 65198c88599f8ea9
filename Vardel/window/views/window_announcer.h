#pragma once

// Spoken announcements of a project window ("Showing 3 of 120 items"). Qt has no announcement
// event: the accessible announcer sets the text on a hidden label of the window and sends the
// label's name-changed event, which screen readers read out.

#include <QString>

class QLabel;
class QWidget;

namespace vardel {

class WindowAnnouncer {
public:
    virtual ~WindowAnnouncer() = default;
    virtual void announce(const QString& text) = 0;
};

class AccessibleAnnouncer : public WindowAnnouncer {
public:
    explicit AccessibleAnnouncer(QWidget* window);
    void announce(const QString& text) override;
    QLabel* label() const { return label_; }

private:
    QLabel* label_;
};

}  // namespace vardel
