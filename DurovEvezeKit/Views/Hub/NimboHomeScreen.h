#pragma once
#include "NimboView.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class DekButton;
class QLabel;
class QStackedWidget;

// The hub's home screen: the server status bar, the run-on-a-floop entry, the
// Wishes / Public tabs and the chosen tab's cards.
class NimboHomeScreen : public QWidget {
    Q_OBJECT
public:
    explicit NimboHomeScreen(NimboView *hub, QWidget *parent = nullptr);

private:
    QWidget *runOnFloopEntry();
    QWidget *tabBar();
    DekButton *feedTabButton(const QString &label, NimboView::FeedTab tab);
    QWidget *examplePromptsCard();
    void selectTab(NimboView::FeedTab tab);
    void refresh();

    QPointer<NimboView> m_hub;
    QList<QPair<DekButton *, NimboView::FeedTab>> m_tabs;
    QWidget *m_wishesTab = nullptr;
    QWidget *m_examples = nullptr;
    QStackedWidget *m_pages = nullptr;
    QList<QWidget *> m_dots;
    QWidget *m_publicTab = nullptr;
};
