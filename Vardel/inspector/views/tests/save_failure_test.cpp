// Edits of the metadata panel over a library on a real full file system: the failed save is shown
// with its reason instead of "Saved", writes no undo step, keeps the typed values as the pending
// edit, and the next flush saves it once space is freed.
#include "Vardel/inspector/tests/inspector_fixture.h"

#include "Vardel/support/testing/component_test_support.h"
#include "Vardel/components/panels.h"
#include "Vardel/inspector/views/media_metadata_view.h"
#include "Vardel/library/tag_service.h"
#include "Vardel/shell/tests/recording_dialogs.h"
#include "Vardel/support/testing/small_file_system.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <optional>

namespace vardel::test {
namespace {

using F = MetadataField;

// The whole test library (store, settings, project folders) lives on a small tmpfs: the fixture's
// temporary folder is made under TMPDIR, which points there for this suite.
class MetadataSaveFailureTest : public InspectorFixture {
public:
    static void SetUpTestSuite() {
        tmpfs_ = new SmallTmpfs("24m");
        if (const char* old = std::getenv("TMPDIR")) oldTmpdir_ = old;
        if (tmpfs_->mounted()) ::setenv("TMPDIR", tmpfs_->root().c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (oldTmpdir_) ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        delete tmpfs_;
        tmpfs_ = nullptr;
    }
    void SetUp() override {
        if (!tmpfs_->mounted()) GTEST_SKIP() << "no tmpfs of the test's own: " << tmpfs_->problem();
        ASSERT_EQ(root().string().rfind(tmpfs_->root().string(), 0), 0u) << root();
        InspectorFixture::SetUp();
    }
    void TearDown() override {
        if (tmpfs_->mounted()) tmpfs_->release();
        InspectorFixture::TearDown();
    }

    static SmallTmpfs* tmpfs_;
    static std::optional<std::string> oldTmpdir_;
};

SmallTmpfs* MetadataSaveFailureTest::tmpfs_ = nullptr;
std::optional<std::string> MetadataSaveFailureTest::oldTmpdir_;

TEST_F(MetadataSaveFailureTest, AFailedSaveShowsItsReasonKeepsTheEditAndSavesItOnceThereIsSpace) {
    auto media = record("a.png", "dog");
    select(media);
    makeModel();
    ASSERT_TRUE(tmpfs_->fill());

    type(F::prompt, "dog and a cat in the rain");
    advance(500);
    EXPECT_EQ(model->saveFailure(), QStringLiteral("Not enough disk space."));
    EXPECT_FALSE(model->showsSavedIndicator());
    EXPECT_TRUE(model->hasPendingEdit());
    EXPECT_EQ(undo.count(), 0);
    EXPECT_EQ(model->currentFieldValues().prompt, "dog and a cat in the rain");
    EXPECT_EQ(storedPrompt(media->id()), "dog");

    // Still full: the flush fails the same way and keeps the edit.
    model->commitPendingEdits();
    EXPECT_EQ(model->saveFailure(), QStringLiteral("Not enough disk space."));
    EXPECT_TRUE(model->hasPendingEdit());

    tmpfs_->release();
    model->commitPendingEdits();
    EXPECT_TRUE(model->saveFailure().isEmpty());
    EXPECT_FALSE(model->hasPendingEdit());
    EXPECT_EQ(storedPrompt(media->id()), "dog and a cat in the rain");
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Edit Metadata"));
}

TEST_F(MetadataSaveFailureTest, ThePanelShowsTheFailureInPlaceOfSaved) {
    auto media = record("lighthouse.png", "a lighthouse on a cliff at dusk");
    select(media);
    RecordingDialogs dialogs;
    MediaMetadataView::Services services{mediaService(), tags(), &settings(), nullptr, &dialogs, clock};
    auto view = std::make_unique<MediaMetadataView>(*window, services, &undo);
    // The project window's first inspector width.
    view->resize(300, 520);
    view->show();
    const auto settle = [] {
        for (int i = 0; i < 4; ++i) {
            drain();
            QTest::qWait(5);
        }
    };
    settle();
    ASSERT_TRUE(tmpfs_->fill());
    view->model().setText(F::prompt, "a lighthouse on a cliff at dawn");
    view->model().fieldDidChange();
    advance(500);
    settle();
    auto* reason = view->findChild<QLabel*>(QStringLiteral("metadataSaveFailure"));
    ASSERT_NE(reason, nullptr);
    EXPECT_TRUE(reason->isVisible());
    EXPECT_TRUE(reason->text().startsWith(QStringLiteral("Not Saved: Not enough disk space."))) << reason->text().toStdString();
    EXPECT_GE(reason->height(), reason->heightForWidth(reason->width())) << "the wrapped line is whole";
    // Nothing in the header row is cut, in the display and the edit layout (where Revert and Done
    // join it), at the panel's narrowest width too: the row's parts fit side by side, each at the
    // width its text needs.
    for (const int width : {300, 280}) {
        view->resize(width, 520);
        for (bool editing : {false, true}) {
            if (editing && !view->model().isEditing()) view->model().beginEditing();
            if (!editing && view->model().isEditing()) continue;
            settle();
            QWidget* header = view->findChild<PanelHeader*>();
            ASSERT_NE(header, nullptr);
            EXPECT_LE(header->minimumSizeHint().width(), header->width()) << "width " << width << " editing " << editing;
            for (QWidget* part : header->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                if (!part->isVisible()) continue;
                QString text;
                if (auto* label = qobject_cast<QLabel*>(part)) text = label->text();
                else if (auto* button = qobject_cast<QAbstractButton*>(part)) text = button->text();
                EXPECT_FALSE(text.startsWith(QStringLiteral("Not Saved"))) << "the state is the line under the header";
                EXPECT_GE(part->width(), part->sizeHint().width()) << "squeezed: " << text.toStdString() << " editing " << editing;
                EXPECT_LE(part->geometry().right(), header->width()) << "past the edge: " << text.toStdString();
            }
            if (width == 300)
                component_test::saveLightAndDark(*view, editing ? QStringLiteral("inspector-save-failed-editing")
                                                                : QStringLiteral("inspector-save-failed"),
                                                 settle);
        }
    }
    tmpfs_->release();
    view->model().commitPendingEdits();
    settle();
    EXPECT_FALSE(reason->isVisible());
    EXPECT_EQ(storedPrompt(media->id()), "a lighthouse on a cliff at dawn");
}

}  // namespace
}  // namespace vardel::test
