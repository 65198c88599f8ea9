#pragma once

// How code that is not itself a window opens windows: the shell's window manager implements it
// and hands itself to the application state once it is up.

#include <QUuid>

namespace vardel {

class WindowOpening {
public:
    virtual ~WindowOpening() = default;
    // Shows the project picker window, making it when it does not exist, and brings it forward.
    virtual void openPicker() = 0;
    // Brings an open window of the project forward; false when none is open.
    virtual bool raiseProjectWindow(const QUuid& projectID) = 0;
    // Makes a new window for the project; it reports itself to the application state when it
    // comes up.
    virtual void openProjectWindow(const QUuid& projectID) = 0;
};

}  // namespace vardel
