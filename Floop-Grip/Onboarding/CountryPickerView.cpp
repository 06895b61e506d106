/*
 * Builds a fixed-size panel with a search field above a scrolling list of countries, and reports
 * the clicked one through a callback. Each change of the search text runs rebuild(), which throws
 * the old entries away, filters the fixed country table again and makes a new button for each
 * match. The country given at construction carries the check mark for the panel's whole life. A
 * click only calls the callback, so hiding the panel or keeping the choice is up to its owner.
 */
#include "CountryPickerView.h"

#include "OnboardingStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

CountryPickerView::CountryPickerView(const CountryCode &selected, std::function<void(const CountryCode &)> onSelect,
                                     QWidget *parent)
    : QWidget(parent), m_selected(selected), m_onSelect(std::move(onSelect))
{
    setFixedSize(280, 320);
    // A child widget does not paint its own background unless told to, and whatever lies behind
    // would show through the list.
    setAutoFillBackground(true);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *searchRow = new QWidget(this);
    searchRow->setAutoFillBackground(true);
    QPalette rowPal = searchRow->palette();
    rowPal.setColor(QPalette::Window, OnboardingStyle::alpha(palette().color(QPalette::WindowText), 0.05));
    searchRow->setPalette(rowPal);
    auto *row = new QHBoxLayout(searchRow);
    row->setContentsMargins(10, 10, 10, 10);
    auto *glass = new QLabel(searchRow);
    glass->setPixmap(OnboardingStyle::symbol(QStringLiteral("magnifyingglass"),
                                             palette().color(QPalette::PlaceholderText), 14));
    row->addWidget(glass);
    m_search = new QLineEdit(searchRow);
    m_search->setObjectName(QStringLiteral("countrySearch"));
    m_search->setPlaceholderText(QStringLiteral("Search countries"));
    m_search->setFrame(false);
    m_search->setFont(OnboardingStyle::font(13));
    row->addWidget(m_search, 1);
    column->addWidget(searchRow);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    column->addWidget(divider);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the list take the width of the viewport and at least its height; the stretch at the end
    // of rebuild() relies on that height.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list = new QWidget(scroll);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(0);
    scroll->setWidget(m_list);
    column->addWidget(scroll, 1);

    connect(m_search, &QLineEdit::textChanged, this, &CountryPickerView::rebuild);
    // The field starts empty and has emitted no textChanged yet, so the first list is made by
    // hand. It has to come last, since rebuild() reads both m_search and m_listLayout.
    rebuild();
}

void CountryPickerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The search field has the keyboard from the moment the picker opens, so
    // what is typed before a click on it is not lost. Set here: making the
    // picker a popup window after it was built forgets its focus.
    m_search->setFocus(Qt::PopupFocusReason);
}

QList<CountryCode> CountryPickerView::filtered(const QString &search)
{
    if (search.isEmpty())
        return CountryCode::allCases();
    // The search may match anywhere in a name or dial code: "4" finds 44, 49, 234 and 254. Dial
    // codes are stored without a plus sign, so "+44" finds nothing.
    const QString q = search.toLower();
    QList<CountryCode> out;
    for (const CountryCode &c : CountryCode::allCases())
        if (c.name().toLower().contains(q) || c.dialCode().contains(q))
            out << c;
    return out;
}

QString CountryPickerView::search() const { return m_search->text(); }
// Goes through the field's textChanged, so the list is already rebuilt when this returns; setting
// the text it already has changes nothing.
void CountryPickerView::setSearch(const QString &search) { m_search->setText(search); }

void CountryPickerView::rebuild()
{
    // Taking an item out of a layout deletes neither the item nor its widget, so both are deleted
    // here. The closing stretch has no widget, and deleting null does nothing. The buttons go at
    // once, so the selection callback must not change the search while a click on one of them is
    // still being handled.
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_shown = filtered(m_search->text());
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    for (qsizetype i = 0; i < m_shown.size(); ++i) {
        // A copy, because the click handler below keeps it while m_shown is replaced by later
        // searches.
        const CountryCode country = m_shown[i];
        auto *entry = new QPushButton(m_list);
        entry->setObjectName(QStringLiteral("country_") + country.rawValue());
        entry->setFlat(true);
        entry->setCursor(Qt::PointingHandCursor);
        // A push button sizes itself by its own text and icon, not by a layout placed inside it,
        // so the height is set here: 38 less the two margins of 8 leaves 22 for the flag and
        // texts.
        entry->setMinimumHeight(38);
        auto *label = new QHBoxLayout(entry);
        label->setContentsMargins(12, 8, 12, 8);
        label->setSpacing(10);
        auto *flag = new QLabel(country.flag(), entry);
        flag->setFont(OnboardingStyle::font(18));
        label->addWidget(flag);
        auto *name = new QLabel(country.name(), entry);
        name->setObjectName(QStringLiteral("name"));
        name->setFont(OnboardingStyle::font(13));
        label->addWidget(name);
        label->addStretch(1);
        auto *dial = OnboardingStyle::label(QStringLiteral("+") + country.dialCode(),
                                            OnboardingStyle::font(13, QFont::Normal, OnboardingStyle::Design::monospaced),
                                            secondary, entry);
        label->addWidget(dial);
        if (country == m_selected) {
            auto *check = new QLabel(entry);
            check->setObjectName(QStringLiteral("checkmark"));
            check->setPixmap(OnboardingStyle::symbol(QStringLiteral("checkmark"), palette().color(QPalette::Highlight), 11));
            label->addWidget(check);
        }
        // The labels cover the button, so mouse events are made to pass through them to it. This
        // has to follow the check mark, as findChildren sees only the labels that exist by now.
        for (QLabel *l : entry->findChildren<QLabel *>())
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(entry, &QPushButton::clicked, this, [this, country] {
            if (m_onSelect)
                m_onSelect(country);
        });
        m_listLayout->addWidget(entry);
        // Dividers go only between entries: all 20 countries give 19, a single match gives none.
        // The test adds to i instead of subtracting from the size, and an empty result never
        // enters the loop.
        if (i + 1 < m_shown.size()) {
            // Inset from the leading edge, under the names.
            auto *divider = new QWidget(m_list);
            divider->setObjectName(QStringLiteral("divider"));
            auto *inset = new QHBoxLayout(divider);
            inset->setContentsMargins(44, 0, 0, 0);
            auto *line = new QFrame(divider);
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Plain);
            inset->addWidget(line);
            m_listLayout->addWidget(divider);
        }
    }
    // Takes up the spare height, so a short result stays at the top instead of spreading over the
    // panel.
    m_listLayout->addStretch(1);
}
