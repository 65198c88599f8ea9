#pragma once

// Screen readers meet the Generate section as a few named groups: the canvas, what it shows (the
// live progress, a result named by its file, an unfinished job named by its headline), the job
// details and each of their sections. A widget marked with markAccessibleGroup() is reported as a
// grouping with its accessible name and description, its children inside it.

class QWidget;

namespace vardel {

// Before anything gives the widget a name: an interface made then would be kept as it is.
void markAccessibleGroup(QWidget& widget);
// Installs the factory that reports the marked widgets; once, before any of them is asked for.
void installWorkspaceAccessibility();

}  // namespace vardel
