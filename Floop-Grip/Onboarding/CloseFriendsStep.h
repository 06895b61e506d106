#pragma once
#include "AddedPerson.h"
#include "CompanyResult.h"
#include "FloopUserResult.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <QCoro/QCoroTask>

class EditorialField;
class FloopAccount;
class PrimaryButton;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
#include "RelationshipSheet.h"

// The circle step: search platform users, say how you know each one, and see
// everyone added so far. Adding is encouraged, never required.
//
// The step holds the relationship sheet's state; the sheet only shows it and
// calls back into the step.
class CloseFriendsStep : public QWidget {
    Q_OBJECT
public:
    static constexpr int searchDelayMs = 300;
    static constexpr int circleGoal = 5;
    static constexpr int maxResultsHeight = 150;

    CloseFriendsStep(FloopAccount &account, std::function<void()> onNext, QWidget *parent = nullptr);
    ~CloseFriendsStep() override;

    const QString &query() const { return m_query; }
    void setQuery(const QString &query);
    const QList<FloopUserResult> &results() const { return m_results; }
    const QList<AddedPerson> &addedPeople() const { return m_addedPeople; }
    bool isAdded(const QString &userId) const;

    bool showRelationshipPicker() const { return m_showRelationshipPicker; }
    const std::optional<FloopUserResult> &selectedUser() const { return m_selectedUser; }
    const QSet<QString> &selectedRelationships() const { return m_selectedRelationships; }
    const QString &companyQuery() const { return m_companyQuery; }
    const QList<CompanyResult> &companyResults() const { return m_companyResults; }
    bool needsOrg() const;
    RelationshipSheet *sheet() const { return m_sheet; }
    // "How do you know <name>?": the full name, else "@" and the user name.
    QString selectedDisplayName() const;

    // What the page and the sheet do.
    void pressResult(const FloopUserResult &user);
    void closeSheet();
    void toggleRelationship(const QString &id);
    void setCompanyQuery(const QString &text);
    void confirmAdd();

    std::function<void()> onNext;

signals:
    void stateChanged();

private:
    void refresh();
    void rebuildChips();
    void rebuildResults();
    void searchCompanies();
    QCoro::Task<> runSearch(quint64 generation, QString text);
    QCoro::Task<> runCompanyLookup(QString text, QString type);
    QCoro::Task<> runConfirm(FloopUserResult user, QString token);

    FloopAccount &m_account;
    QString m_query;
    QList<FloopUserResult> m_results;
    QTimer m_searchTimer;
    quint64 m_searchGeneration = 0;
    QList<AddedPerson> m_addedPeople;
    bool m_showRelationshipPicker = false;
    std::optional<FloopUserResult> m_selectedUser;
    QSet<QString> m_selectedRelationships;
    QString m_companyQuery;
    QList<CompanyResult> m_companyResults;

    QWidget *m_addedBlock;
    QHBoxLayout *m_chipsLayout;
    QWidget *m_progress;
    QLabel *m_count;
    EditorialField *m_searchField;
    QVBoxLayout *m_resultsLayout;
    QWidget *m_resultsList;
    QScrollArea *m_resultsScroll;
    PrimaryButton *m_continue;
    QPushButton *m_skip;
    QPointer<RelationshipSheet> m_sheet;
};
