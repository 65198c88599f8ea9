#pragma once

// Opening a web page in the user's browser, with word of a failure. On a Linux desktop the page
// goes to xdg-open, which finds the browser and exits with a failure status when there is none; a
// launcher started without a browser behind it otherwise looks like success. xdg-open may stay
// until the browser it started quits: an exit within the first seconds decides, after that the
// page counts as opened. Without xdg-open Qt's own desktop services try.

#include <QUrl>

#include <functional>

namespace vardel {

// done (when set) gets true once a browser took the page, false when none did; called once, on
// the calling thread.
void openWebPage(const QUrl& url, std::function<void(bool opened)> done);

}  // namespace vardel
