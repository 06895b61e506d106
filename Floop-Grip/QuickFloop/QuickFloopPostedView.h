#pragma once
#include "HudCard.h"

#include <functional>

// The posted view: a check mark, "POSTED", a button that opens the new floop in
// the browser, and a close button.
class QuickFloopPostedView : public HudCard {
    Q_OBJECT
public:
    QuickFloopPostedView(const QString &url, std::function<void()> onDismiss, QWidget *parent = nullptr);

    QString url() const { return m_url; }
    // Opens the link when it is an http or https address; false otherwise.
    static bool openLink(const QString &url);

private:
    QString m_url;
    std::function<void()> m_onDismiss;
};
