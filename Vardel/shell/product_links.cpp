#include "Vardel/shell/product_links.h"

#ifndef VARDEL_PRODUCT_HOST
#define VARDEL_PRODUCT_HOST "vardel.app"
#endif

namespace vardel {

namespace {

QUrl page(const char* path) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(ProductLinks::host());
    url.setPath(QString::fromLatin1(path));
    return url;
}

QString link(const QString& text, const QUrl& url) {
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped());
}

}  // namespace

QString ProductLinks::host() { return QStringLiteral(VARDEL_PRODUCT_HOST); }
QUrl ProductLinks::privacyPolicy() { return page("/privacy-policy"); }
QUrl ProductLinks::termsOfUse() { return page("/terms-of-use"); }
QUrl ProductLinks::support() { return page("/support"); }

QString aboutPanelCredits() {
    const QString separator = QStringLiteral("&nbsp;&nbsp;·&nbsp;&nbsp;");
    return QStringLiteral("<p align=\"center\"><small>") + link(QStringLiteral("Privacy Policy"), ProductLinks::privacyPolicy()) +
           separator + link(QStringLiteral("Terms of Use"), ProductLinks::termsOfUse()) + separator +
           link(QStringLiteral("Support"), ProductLinks::support()) + QStringLiteral("</small></p>");
}

}  // namespace vardel
