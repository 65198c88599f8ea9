/*
 * Checks settings that are kept per project with a shared fallback. A write goes to the project's
 * own key and to the plain key, and a read tries the own key first, so a project without a value
 * sees the one written last by another.
 */
#include "Vardel/library/project_scoped_defaults.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vardel {
namespace {

class ProjectScopedDefaultsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QSettings settings{dir.filePath("defaults.ini"), QSettings::IniFormat};
    QUuid p = QUuid::createUuid();
    QUuid q = QUuid::createUuid();
    const QString key = "generation.local.modelID";
};

TEST_F(ProjectScopedDefaultsTest, ScopedKeyUsesTheUpperCaseUuid) {
    const QString scoped = ProjectScopedDefaults::scopedKey(key, p);
    EXPECT_EQ(scoped, key + "." + p.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(scoped.size(), key.size() + 1 + 36);
}

TEST_F(ProjectScopedDefaultsTest, WritesBothKeysAndOtherProjectsFallBackToThePlainOne) {
    ProjectScopedDefaults forP{p, &settings};
    forP.set(QVariant(QStringLiteral("zimage")), key);
    EXPECT_EQ(settings.value(key).toString(), "zimage");
    EXPECT_EQ(settings.value(ProjectScopedDefaults::scopedKey(key, p)).toString(), "zimage");

    ProjectScopedDefaults forQ{q, &settings};
    EXPECT_EQ(forQ.string(key), QString("zimage"));
    // This overwrites the plain key as well, so from here the first project can get its old value
    // just from its scoped key.
    forQ.set(QVariant(QStringLiteral("flux")), key);
    EXPECT_EQ(forP.string(key), QString("zimage"));  // its own value wins
    EXPECT_EQ((ProjectScopedDefaults{std::nullopt, &settings}.string(key)), QString("flux"));

    // Clearing removes the plain key too, although the other project wrote it last. That project
    // keeps "flux" through its own scoped key.
    forP.set(std::nullopt, key);
    EXPECT_FALSE(settings.contains(key));
    EXPECT_FALSE(settings.contains(ProjectScopedDefaults::scopedKey(key, p)));
    EXPECT_EQ(forQ.string(key), QString("flux"));
    EXPECT_FALSE(forP.string(key).has_value());
}

TEST_F(ProjectScopedDefaultsTest, WithoutAProjectOnlyThePlainKeyIsUsed) {
    ProjectScopedDefaults none{std::nullopt, &settings};
    none.set(QVariant(QStringLiteral("v")), key);
    EXPECT_EQ(settings.allKeys(), QStringList{key});
}

TEST_F(ProjectScopedDefaultsTest, ValuesOfAnotherKindFallBack) {
    // The scoped value is text, so a read for bytes passes over it and takes the plain key, while
    // a read for a string still accepts it. The second settings object repeats this from the saved
    // file.
    settings.setValue(ProjectScopedDefaults::scopedKey(key, p), QStringLiteral("text"));
    settings.setValue(key, QByteArray("\x01\x02", 2));
    ProjectScopedDefaults forP{p, &settings};
    EXPECT_EQ(forP.data(key), QByteArray("\x01\x02", 2));
    EXPECT_EQ(forP.string(key), QString("text"));
    settings.sync();
    QSettings reread(dir.filePath("defaults.ini"), QSettings::IniFormat);
    ProjectScopedDefaults again{p, &reread};
    EXPECT_EQ(again.data(key), QByteArray("\x01\x02", 2));
}

}  // namespace
}  // namespace vardel
