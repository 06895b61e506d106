#pragma once
#include "NimboFloop.h"
#include "NimboManager.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QHBoxLayout;
class QVBoxLayout;

// Runs the agent by hand on one of the user's recent floops: a paged list of
// floops, an instructions screen for the picked one, and a confirmation once the
// wish went out to the local agent server.
class NimboTriggerView : public QWidget {
    Q_OBJECT
public:
    NimboTriggerView(NimboManager *nimboManager, std::function<void()> onBack, QWidget *parent = nullptr);

    // Leaves the trigger view (the host takes it off screen).
    std::function<void()> onBack;
    // Opens a web page in the user's browser; the desktop's default opener unless replaced.
    std::function<void(const QUrl &)> openURL;

    const std::optional<NimboFloop> &selectedFloop() const { return m_selectedFloop; }
    const QString &extraPrompt() const { return m_extraPrompt; }
    bool triggered() const { return m_triggered; }
    qint64 currentPage() const { return m_currentPage; }

    static constexpr int viewWidth = 280;
    static constexpr int pageSize = 10;
    static constexpr int previewLength = 60;
    static constexpr int ellipsis = -1;

    // "<n>s ago", "m", "h" or "d" from an internet date-time to now; empty when unreadable.
    static QString formatTime(const QString &isoText);
    static QString formatTime(const QString &isoText, const QDateTime &now);
    // The first 60 characters of a transcript, with "..." when there were more.
    static QString transcriptPreview(const QString &transcript);
    // The pager's entries for a current page: page numbers, and `ellipsis` for a gap.
    static QList<int> pageNumbers(qint64 currentPage, bool pageIsFull);
    // The floop's watch page on the platform's web site, when one can be formed.
    static std::optional<QUrl> watchPageURL(const QString &clipId);
    void openWatchPage(const QString &clipId);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void showCurrentScreen();
    void goToPage(qint64 page);
    void selectFloop(const NimboFloop &floop);
    void headerBack();
    void runNimbo();
    void backToNimbo();

    QWidget *header();
    QWidget *floopListView();
    QWidget *floopRow(const NimboFloop &floop);
    QWidget *promptView(const NimboFloop &floop);
    QWidget *triggeredView();
    QWidget *paginationBar();
    void rebuildRows();
    void rebuildPager();
    QPushButton *watchButton(const QString &clipId, bool boxed);

    QPointer<NimboManager> m_manager;
    std::optional<NimboFloop> m_selectedFloop;
    QString m_extraPrompt;
    bool m_triggered = false;
    qint64 m_currentPage = 1;

    QLabel *m_title = nullptr;
    QScrollArea *m_listScroll = nullptr;
    QScrollArea *m_promptScroll = nullptr;
    QWidget *m_sent = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QWidget *m_loading = nullptr;
    QList<NimboFloop> m_shownFloops;
    bool m_rowsBuilt = false;
    QHBoxLayout *m_pager = nullptr;
    QPushButton *m_pagerBack = nullptr;
    QPushButton *m_pagerNext = nullptr;
    std::optional<std::pair<qint64, bool>> m_shownPager;
    QPointer<QLineEdit> m_promptField;
};
