#pragma once

// The settings window's content: four panes in tabs (General, Appearance, Image Generation,
// ComfyUI), the pane shown kept under "preferences.selectedTab" (Appearance when nothing valid is
// stored) and followed when someone else stores another. The panes are thin: each control reads
// a model or a setting and writes it back at once; each pane has one refresh().

#include "Vardel/app/settings_models.h"

#include <QTabWidget>
#include <QWidget>

#include <functional>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace vardel {

class AppSettings;
class HintIcon;
class PreferencesViewModel;
class ThemeController;
class WorkNotificationService;

class GeneralSettingsPane : public QWidget {
    Q_OBJECT
public:
    GeneralSettingsPane(AppSettings& defaults, WorkNotificationService& notifications, QWidget* parent = nullptr,
                        DiagnosticsSwitches diagnostics = DiagnosticsSwitches::facades());
    void refresh();

private:
    AppSettings& defaults_;
    WorkNotificationService& notifications_;
    DiagnosticsSwitches diagnostics_;
    QCheckBox* reopen_ = nullptr;
    QCheckBox* notify_ = nullptr;
    QLabel* deniedNote_ = nullptr;
    QCheckBox* usageStats_ = nullptr;
    QCheckBox* crashReports_ = nullptr;
};

class AppearanceSettingsPane : public QWidget {
    Q_OBJECT
public:
    AppearanceSettingsPane(ThemeController& theme, QWidget* parent = nullptr);
    void refresh();

private:
    ThemeController& theme_;
    std::vector<QRadioButton*> options_;
};

// Makes the Image Generation pane's "Local Generation" section over the pane as its parent; none:
// the pane's own header, which says local generation is not offered here.
using LocalGenerationSection = std::function<QWidget*(QWidget* parent)>;

class GenerationSettingsPane : public QWidget {
    Q_OBJECT
public:
    GenerationSettingsPane(AppSettings& defaults, QWidget* parent = nullptr, const LocalGenerationSection& local = {});
    void refresh();

private:
    AppSettings& defaults_;
    QCheckBox* visible_ = nullptr;
};

class ComfyUISettingsPane : public QWidget {
    Q_OBJECT
public:
    ComfyUISettingsPane(PreferencesViewModel& model, QWidget* parent = nullptr);
    void refresh();

private:
    PreferencesViewModel& model_;
    QCheckBox* enabled_ = nullptr;
    QLineEdit* host_ = nullptr;
    HintIcon* hostHint_ = nullptr;
    QLineEdit* port_ = nullptr;
    QCheckBox* tls_ = nullptr;
    HintIcon* blockedHint_ = nullptr;
    HintIcon* warningHint_ = nullptr;
    QLabel* result_ = nullptr;
    QLabel* reason_ = nullptr;
    HintIcon* resultHint_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QPushButton* test_ = nullptr;
    bool refreshing_ = false;
};

class SettingsView : public QTabWidget {
    Q_OBJECT
public:
    SettingsView(AppSettings& defaults, ThemeController& theme, WorkNotificationService& notifications,
                 PreferencesViewModel& comfyUI, QWidget* parent = nullptr, const LocalGenerationSection& local = {});

    QWidget* pane(int index) const { return widget(index); }
    // Loads the ComfyUI settings (the window came up) and commits them (it went).
    void appeared();
    void disappeared();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void selectStored();
    void updateIcons();

    AppSettings& defaults_;
    PreferencesViewModel& comfyUI_;
    bool selecting_ = false;
};

}  // namespace vardel
