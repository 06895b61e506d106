#pragma once
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class DekButton;
class NimboManager;
class QLabel;
class QStackedWidget;

// The hub's home screen: the server status bar, the run-on-a-floop entry, the
// Wishes / Public tabs and the chosen tab's cards.
class NimboHomeScreen : public QWidget {
    Q_OBJECT
public:
    enum class FeedTab { wishes, publicFeed };
    struct ExamplePrompt {
        QString emoji;
        QString prompt;
    };
    static const QList<ExamplePrompt> &examplePrompts();

    struct State {
        FeedTab feedTab = FeedTab::wishes;
        int exampleIndex = 0;
    };
    // The cards the screen places: the server status bar at the top, the wishes
    // card under the example prompts, and the public feed as the second tab.
    struct Cards {
        QWidget *statusBar = nullptr;
        QWidget *wishes = nullptr;
        QWidget *publicFeed = nullptr;
    };

    NimboHomeScreen(NimboManager *manager, const Cards &cards, const State &state, QWidget *parent = nullptr);
    void setState(const State &state);

signals:
    void runOnFloopRequested();
    void feedTabChosen(FeedTab tab);
    void exampleChosen(int index);

private:
    QWidget *runOnFloopEntry();
    QWidget *tabBar();
    DekButton *feedTabButton(const QString &label, FeedTab tab);
    QWidget *examplePromptsCard();
    void selectTab(FeedTab tab);
    void refresh();

    QPointer<NimboManager> m_manager;
    State m_state;
    QList<QPair<DekButton *, FeedTab>> m_tabs;
    QWidget *m_wishesTab = nullptr;
    QWidget *m_examples = nullptr;
    QStackedWidget *m_pages = nullptr;
    QList<QWidget *> m_dots;
    QWidget *m_publicTab = nullptr;
};
