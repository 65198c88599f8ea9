// Adding files offers the media the library takes and starts where the files are to go.

#include "Vardel/shell/message_box_dialogs.h"

#include <QFileDialog>
#include <QTemporaryDir>
#include <QDir>

#include <gtest/gtest.h>

#include <filesystem>

namespace vardel {
namespace {

TEST(FileChooser, TheFirstFilterTakesEveryMediaFileInAnyCase) {
    const QStringList filters = mediaFileFilters();
    ASSERT_GE(filters.size(), 2);
    EXPECT_EQ(filters.last(), QStringLiteral("All Files (*)"));
    const QString first = filters.first();
    for (const char* pattern : {"*.png", "*.PNG", "*.jpg", "*.jpeg", "*.webp", "*.heic", "*.gif", "*.mp4", "*.mov",
                                "*.m4v", "*.mp3", "*.wav", "*.flac"})
        EXPECT_TRUE(first.contains(QLatin1String(pattern) + QLatin1Char(' ')) ||
                    first.contains(QLatin1String(pattern) + QLatin1Char(')')))
            << pattern << " in " << first.toStdString();
    EXPECT_FALSE(first.contains(QStringLiteral("(*)")));
    EXPECT_FALSE(first.contains(QStringLiteral("*.txt")));
}

TEST(FileChooser, StartsInTheChosenFolderOrTheProject) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path root(dir.path().toStdString());
    std::filesystem::create_directories(root / "renders/night");
    const std::string project = root.string();
    EXPECT_EQ(addFilesStartFolder(project, std::string("renders/night")), root / "renders/night");
    EXPECT_EQ(addFilesStartFolder(project, std::nullopt), root);
    EXPECT_EQ(addFilesStartFolder(project, std::string("gone")), root) << "a folder removed meanwhile";
    EXPECT_EQ(addFilesStartFolder(std::nullopt, std::string("renders")), std::filesystem::path());
    EXPECT_EQ(addFilesStartFolder((root / "missing").string(), std::nullopt), std::filesystem::path());
}

// The chooser itself opens there, showing the media filter.
TEST(FileChooser, TheDialogOpensInTheStartFolderWithTheMediaFilter) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QWidget parent;
    chooseFiles(&parent, QStringLiteral("Add Images"), std::filesystem::path(dir.path().toStdString()), [](auto) {});
    auto* dialog = parent.findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
    EXPECT_EQ(dialog->selectedNameFilter(), mediaFileFilters().first());
    dialog->reject();
}

}  // namespace
}  // namespace vardel
