#pragma once
#include "CountryCode.h"

#include <QWidget>
#include <functional>

class QLineEdit;
class QVBoxLayout;

// The searchable list of countries shown in a popup under the sign-in step's
// country button. Choosing an entry reports it and closes the popup.
class CountryPickerView : public QWidget {
    Q_OBJECT
public:
    CountryPickerView(const CountryCode &selected, std::function<void(const CountryCode &)> onSelect,
                      QWidget *parent = nullptr);
    // Every country whose lower-cased name or dial code contains the lower-cased
    // search; all of them for an empty search (which is not trimmed).
    static QList<CountryCode> filtered(const QString &search);
    QString search() const;
    void setSearch(const QString &search);
    // The countries listed now, in order.
    QList<CountryCode> shown() const { return m_shown; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();
    CountryCode m_selected;
    std::function<void(const CountryCode &)> m_onSelect;
    QLineEdit *m_search;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
    QList<CountryCode> m_shown;
};
