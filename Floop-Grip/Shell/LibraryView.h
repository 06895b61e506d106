#pragma once
#include "NimboManager.h"
#include "Recording.h"

#include <QColor>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

class NimboLibrary;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class RecordingList;

// The Library tab: the local recordings (all, agent ones, or calls and rooms),
// each a card with its thumbnail, title, date, unfolding transcript, reveal and
// delete buttons; and under "Your Floops" the user's posted floops in a grid
// where picked floops can be sent to the agent to be cut into a reel.
class LibraryView : public QWidget {
    Q_OBJECT
public:
    enum class Filter { all, nimbos, calls, floops };
    static QList<Filter> allFilters() { return {Filter::all, Filter::nimbos, Filter::calls, Filter::floops}; }
    static QString label(Filter filter);
    static std::optional<Filter> filterFromRaw(const QString &raw);
    static QList<Recording> filterRecordings(const QList<Recording> &recordings, Filter filter);
    static QString typeIcon(const QString &title);

    // The view's private palette.
    struct T {
        static QColor card();
        static QColor paper();
        static QColor muted();
        static QColor purple();
    };

    static inline const QStringList reelDurations = {QStringLiteral("8s"), QStringLiteral("15s"),
                                                     QStringLiteral("30s"), QStringLiteral("1m")};

    LibraryView(NimboManager *nimboManager, NimboLibrary *library, QWidget *parent = nullptr);

    // Opens the recordings folder (a folder URL) in the file manager.
    std::function<void(const QUrl &url)> openUrl;
    // Shows the recording file `file` in a file manager window at `root`.
    std::function<void(const QString &file, const QString &root)> revealFile;

    Filter filter() const { return m_filter; }
    void setFilter(Filter filter);
    QList<Recording> filteredRecordings() const;
    std::optional<QString> expandedId() const { return m_expandedId; }
    void toggleExpanded(const QString &id);

    const QSet<QString> &selectedFloops() const { return m_selectedFloops; }
    void toggleFloop(const QString &id);
    bool isCreatingReel() const { return m_isCreatingReel; }
    QString reelDuration() const { return m_reelDuration; }
    void setReelDuration(const QString &duration);
    // The picked floops in the order of the manager's list.
    QList<NimboManager::FloopClip> pickedFloops() const;
    void requestReel();
    void setReelResetDelayMs(int ms) { m_reelResetDelayMs = ms; }
    // Asks for the next page when the last tile is in view.
    void checkPaging();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *buildHeader();
    QWidget *buildFilterRow();
    void refreshFilterTabs();
    void rebuildList();
    QWidget *emptyState();
    QWidget *loadingState();
    QWidget *recordingCard(const Recording &recording, bool unfolded);
    void refreshDeleteAlert();
    void reveal(const Recording &recording);

    // Posted floops section.
    QWidget *buildFloopsSection();
    void rebuildFloops();
    // Follows the manager: rebuilds (once, after the current event) only when the
    // list or the loading flag changed.
    void floopsModelChanged();
    void rebuildFloopsHead();
    QWidget *floopThumbnail(const NimboManager::FloopClip &clip);
    // Marks the tiles picked or not where they stand (their pictures stay).
    void refreshPicks();
    void applyPick(QWidget *tile, bool picked);

    QPointer<NimboManager> m_nimboManager;
    QPointer<NimboLibrary> m_library;
    Filter m_filter = Filter::all;
    std::optional<QString> m_expandedId;
    QSet<QString> m_selectedFloops;
    bool m_isCreatingReel = false;
    QString m_reelDuration = QStringLiteral("30s");
    int m_reelResetDelayMs = 3000;

    QList<QPushButton *> m_filterTabs;
    QScrollArea *m_listScroll = nullptr;
    RecordingList *m_list = nullptr;
    QWidget *m_floopsSection = nullptr;
    QWidget *m_floopsHead = nullptr;
    QScrollArea *m_floopsScroll = nullptr;
    QPointer<QWidget> m_lastTile;
    QPointer<QWidget> m_floopsGridBox;
    QList<NimboManager::FloopClip> m_shownFloops;
    bool m_shownLoading = false;
    bool m_rebuildQueued = false;
    QPointer<QWidget> m_deleteAlert;
};
