#pragma once

// The product's web pages (privacy policy, terms of use, support), read by the Help menu and the
// About window, and the credits the About window shows under the version.

#include <QString>
#include <QUrl>

namespace vardel {

struct ProductLinks {
    // The host is a setting of the build (VARDEL_PRODUCT_HOST); the addresses are always https.
    static QString host();
    static QUrl privacyPolicy();
    static QUrl termsOfUse();
    static QUrl support();
};

// "Privacy Policy  ·  Terms of Use  ·  Support" as rich text: centred, small, the three names links
// in the palette's link colour and the separators plain.
QString aboutPanelCredits();

}  // namespace vardel
