/*
 * Dims the area behind a fixed-size panel and turns clicks and typing into calls on the
 * CloseFriendsStep. The sheet keeps no selection of its own: the constructor builds the widgets,
 * user actions go to the step, and refresh() copies the step's state back into the rows, the
 * company block and CONFIRM. The rows and CONFIRM paint themselves from flags that refresh() sets.
 * The step is held through a QPointer, which turns null when the step is destroyed, so it is
 * tested before use.
 */
#include "RelationshipSheet.h"

#include "CloseFriendsStep.h"
#include "EditorialBox.h"
#include "OnboardingStyle.h"
#include "Relationship.h"
#include "Text.h"
#include "Theme.h"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace {
using S = OnboardingStyle;
// Also the basis for the text widths of the company rows in refresh(), so a new width carries over
// to them.
constexpr int kSheetWidth = 280;
constexpr int kSheetHeight = 480;

// One relationship to tick: icon, label, and a tick or an empty ring.
class RelationshipRow : public QAbstractButton {
public:
    RelationshipRow(const Relationship &r, QWidget *parent) : QAbstractButton(parent), m_relationship(r)
    {
        setObjectName(QStringLiteral("rel_") + r.id);
        setText(r.label);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(42);
    }
    // A click does not tick the row by itself; the tick appears when refresh() passes on the
    // step's state. The dynamic property mirrors the flag so it can be read without knowing this
    // local class.
    void setSelected(bool selected)
    {
        m_selected = selected;
        setProperty("selected", selected);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath box;
        box.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(box, m_selected ? S::alpha(Theme::accentBlue(), 0.10) : S::alpha(Theme::paper(), 0.03));
        const QRectF inner = QRectF(rect()).adjusted(14, 10, -14, -10);
        p.setFont(S::emojiFont(18));
        p.setPen(Theme::paper());
        p.drawText(QRectF(inner.left(), inner.top(), 26, inner.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   m_relationship.icon);
        p.setFont(S::font(12, QFont::Medium));
        // The label starts 36 pixels in, past the 26-pixel icon column and a gap of 10, and stops
        // 24 short of the right edge, which leaves a gap of 10 before the 14-pixel mark.
        p.drawText(inner.adjusted(36, 0, -24, 0), Qt::AlignVCenter | Qt::AlignLeft, m_relationship.label);
        // In a 42-pixel row the centre is at 21, so the mark runs from 14 to 28.
        const QRectF mark(inner.right() - 14, inner.center().y() - 7, 14, 14);
        if (m_selected) {
            p.drawPixmap(mark.toRect(), S::symbol(QStringLiteral("checkmark.circle.fill"), Theme::accentBlue(), 28));
        } else {
            p.setPen(QPen(S::alpha(Theme::paper(), 0.20), 1));
            p.setBrush(Qt::NoBrush);
            // The half-pixel inset keeps the one-pixel outline inside the mark's square.
            p.drawEllipse(mark.adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }

private:
    Relationship m_relationship;
    bool m_selected = false;
};

// CONFIRM: light once something is ticked, even while it waits for a company.
class ConfirmButton : public QAbstractButton {
public:
    explicit ConfirmButton(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("confirmButton"));
        setText(QStringLiteral("CONFIRM"));
        setFont(S::font(10, QFont::Bold, S::Design::standard, 1.6));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(QFontMetrics(font()).height() + 24);
    }
    // Changes the colours only. Whether a click counts is decided by setEnabled(), which the
    // painting does not look at, so the button can be bright and still inert.
    void setLit(bool lit)
    {
        m_lit = lit;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath pill;
        pill.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        p.fillPath(pill, m_lit ? Theme::paper() : S::alpha(Theme::paper(), 0.10));
        p.setPen(m_lit ? Theme::bg() : S::alpha(Theme::paper(), 0.30));
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    bool m_lit = false;
};

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    // Without this the palette colour set below would not be painted and the line would be
    // invisible.
    line->setAutoFillBackground(true);
    QPalette pal = line->palette();
    pal.setColor(QPalette::Window, S::alpha(Theme::paper(), 0.08));
    line->setPalette(pal);
    return line;
}
} // namespace

RelationshipSheet::RelationshipSheet(CloseFriendsStep &step, QWidget *overlayParent)
    : QWidget(overlayParent), m_step(&step)
{
    setObjectName(QStringLiteral("relationshipSheet"));
    // Lets the sheet itself take keyboard focus, so that keyPressEvent() can receive Escape.
    setFocusPolicy(Qt::StrongFocus);
    m_panel = new QWidget(this);
    m_panel->setObjectName(QStringLiteral("sheetPanel"));
    m_panel->setFixedSize(kSheetWidth, kSheetHeight);
    m_panel->setAutoFillBackground(true);
    QPalette pal = m_panel->palette();
    pal.setColor(QPalette::Window, Theme::bg());
    m_panel->setPalette(pal);

    auto *column = new QVBoxLayout(m_panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    m_title = S::label(QString(), S::font(13, QFont::Medium, S::Design::serif), Theme::paper(), m_panel, true);
    m_title->setObjectName(QStringLiteral("sheetTitle"));
    header->addWidget(m_title, 1);
    auto *close = new QPushButton(m_panel);
    close->setObjectName(QStringLiteral("sheetClose"));
    close->setFlat(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    close->setIcon(QIcon(S::symbol(QStringLiteral("xmark"), S::alpha(Theme::paper(), 0.5), 20)));
    close->setIconSize(QSize(10, 10));
    connect(close, &QPushButton::clicked, this, [this] {
        if (m_step)
            m_step->closeSheet();
    });
    header->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(header);

    auto *hint = S::label(QStringLiteral("Select all that apply"), S::font(10), Theme::muted(), m_panel);
    hint->setContentsMargins(16, 0, 16, 8);
    column->addWidget(hint);
    column->addWidget(divider(m_panel));

    // The relationships and the company block scroll between the header and
    // CONFIRM: with the company results they are taller than the sheet.
    auto *scroll = new QScrollArea(m_panel);
    scroll->setObjectName(QStringLiteral("sheetScroll"));
    S::clearScroll(scroll);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent; the scroll area takes ownership in setWidget() below.
    auto *body = new QWidget;
    body->setObjectName(QStringLiteral("sheetBody"));
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    auto *list = new QVBoxLayout;
    list->setContentsMargins(12, 12, 12, 12);
    list->setSpacing(6);
    // Rows are appended in table order, and refresh() relies on row i belonging to entry i.
    for (const Relationship &r : Relationship::all()) {
        auto *row = new RelationshipRow(r, body);
        connect(row, &QAbstractButton::clicked, this, [this, id = r.id] {
            if (m_step)
                m_step->toggleRelationship(id);
        });
        list->addWidget(row);
        m_relationshipRows << row;
    }
    bodyColumn->addLayout(list);

    m_companyBlock = new QWidget(body);
    auto *blockOuter = new QVBoxLayout(m_companyBlock);
    blockOuter->setContentsMargins(0, 0, 0, 0);
    blockOuter->setSpacing(0);
    blockOuter->addWidget(divider(m_companyBlock));
    auto *block = new QVBoxLayout;
    block->setContentsMargins(14, 8, 14, 8);
    block->setSpacing(6);
    m_companyLabel = S::label(QString(), S::font(9, QFont::DemiBold, S::Design::standard, 1.8),
                              S::alpha(Theme::paper(), 0.45), m_companyBlock);
    m_companyLabel->setObjectName(QStringLiteral("companyLabel"));
    block->addWidget(m_companyLabel);
    auto *fieldBox = new EditorialBox(m_companyBlock, 8, 0.04, 0.10);
    auto *fieldRow = new QHBoxLayout(fieldBox);
    fieldRow->setContentsMargins(12, 8, 12, 8);
    m_companyField = new QLineEdit(fieldBox);
    m_companyField->setObjectName(QStringLiteral("companyField"));
    S::styleInput(m_companyField, 13);
    fieldRow->addWidget(m_companyField);
    block->addWidget(fieldBox);
    // Starts empty; refresh() fills it with one button per company result.
    m_companyRows = new QVBoxLayout;
    m_companyRows->setSpacing(0);
    block->addLayout(m_companyRows);
    blockOuter->addLayout(block);
    bodyColumn->addWidget(m_companyBlock);
    bodyColumn->addStretch(1);
    scroll->setWidget(body);
    // Must follow setWidget(), which turns the background fill on; before it, this call would have
    // no effect and the body would hide what lies behind.
    body->setAutoFillBackground(false);
    column->addWidget(scroll, 1);
    // textEdited fires for the user's typing but not for setText(), so when refresh() writes the
    // field the text is not sent back to the step.
    connect(m_companyField, &QLineEdit::textEdited, this, [this](const QString &t) {
        if (m_step)
            m_step->setCompanyQuery(t);
    });

    auto *confirmRow = new QVBoxLayout;
    confirmRow->setContentsMargins(14, 14, 14, 14);
    m_confirm = new ConfirmButton(m_panel);
    connect(m_confirm, &QAbstractButton::clicked, this, [this] {
        if (m_step)
            m_step->confirmAdd();
    });
    confirmRow->addWidget(m_confirm);
    column->addLayout(confirmRow);
    // Runs last because it touches nearly all the widgets built above.
    refresh();
}

// Brings the whole sheet in line with the step's current state. It can be called repeatedly: the
// fixed widgets are updated in place, while the company rows are thrown away and built anew each
// time.
void RelationshipSheet::refresh()
{
    if (!m_step)
        return;
    const CloseFriendsStep &s = *m_step;
    m_title->setText(QStringLiteral("How do you know ") + s.selectedDisplayName() + QStringLiteral("?"));
    // The cast holds because only RelationshipRow objects are put in this list.
    for (qsizetype i = 0; i < m_relationshipRows.size(); ++i)
        static_cast<RelationshipRow *>(m_relationshipRows[i])
            ->setSelected(s.selectedRelationships().contains(Relationship::all()[i].id));

    // Investor wins when coworker is ticked too: the block then asks for a fund.
    const bool investor = s.selectedRelationships().contains(QStringLiteral("investor"));
    m_companyBlock->setVisible(s.needsOrg());
    m_companyLabel->setText(investor ? QStringLiteral("FUND") : QStringLiteral("COMPANY"));
    m_companyField->setPlaceholderText(investor ? QStringLiteral("e.g. Sequoia Capital") : QStringLiteral("e.g. Google"));
    // Writing the same text again would move the cursor to the end while the user is typing in the
    // middle.
    if (m_companyField->text() != s.companyQuery())
        m_companyField->setText(s.companyQuery());

    // A row may be the sender of this very refresh: let it finish first.
    while (QLayoutItem *item = m_companyRows->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Deletion waits for the event loop, so the old row is hidden now to keep it from
            // showing beside the new ones.
            w->hide();
            w->deleteLater();
        }
        // takeAt() hands over the layout item, which does not own its widget, so the two are freed
        // separately.
        delete item;
    }
    for (const CompanyResult &c : s.companyResults()) {
        auto *row = new QPushButton(m_companyBlock);
        row->setObjectName(QStringLiteral("company_") + c.id);
        row->setFlat(true);
        row->setCursor(Qt::PointingHandCursor);
        row->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
        auto *label = new QHBoxLayout(row);
        label->setContentsMargins(0, 4, 0, 4);
        // Both texts share the sheet's width: the creator takes at most half,
        // the name the rest, each ending in an ellipsis when longer.
        const int rowWidth = kSheetWidth - 2 * 14 - row->style()->pixelMetric(QStyle::PM_ScrollBarExtent)
            - 2 * qMax(6, label->spacing());
        auto *by = S::label(QString(), S::font(8), S::alpha(Theme::paper(), 0.3), row);
        by->setText(QFontMetrics(by->font()).elidedText(QStringLiteral("by @") + c.createdByUsername, Qt::ElideRight,
                                                         rowWidth / 2));
        auto *name = S::label(QString(), S::font(11, QFont::Medium), Theme::paper(), row);
        name->setText(QFontMetrics(name->font()).elidedText(c.name, Qt::ElideRight,
                                                            rowWidth - by->sizeHint().width()));
        name->setToolTip(c.name);
        label->addWidget(name);
        label->addStretch(1);
        label->addWidget(by);
        // Lets clicks on the text reach the button underneath.
        for (QLabel *l : row->findChildren<QLabel *>())
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A push button's own size hint ignores a layout placed inside it, so the height has to
        // come from the layout.
        row->setMinimumHeight(label->sizeHint().height());
        // Picking a result takes the same path as typing its name. The name is copied because the
        // loop's reference is gone by the time of the click.
        connect(row, &QPushButton::clicked, this, [this, name = c.name] {
            if (m_step)
                m_step->setCompanyQuery(name);
        });
        m_companyRows->addWidget(row);
    }

    const bool any = !s.selectedRelationships().isEmpty();
    auto *confirm = static_cast<ConfirmButton *>(m_confirm);
    confirm->setLit(any);
    // When an organisation is needed, a query of "A" leaves the button lit but disabled and "AB"
    // enables it. Otherwise one ticked relationship is enough.
    confirm->setEnabled(any && !(s.needsOrg() && Text::graphemeCount(s.companyQuery()) < 2));
}

void RelationshipSheet::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Paints only the sheet's own surface; the panel is a child and is drawn on top of it.
    p.fillRect(rect(), S::alpha(Qt::black, 0.45));
}

void RelationshipSheet::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && m_step) {
        m_step->closeSheet();
        return;
    }
    // Other keys go to the base class, which leaves them unhandled so they can travel on to the
    // parent.
    QWidget::keyPressEvent(event);
}

void RelationshipSheet::resizeEvent(QResizeEvent *)
{
    // A 520 by 720 overlay puts the panel at (120, 120). When the overlay is shorter than the
    // panel, the top is held at 0 so the title and close button stay in view.
    m_panel->move((width() - m_panel->width()) / 2, qMax(0, (height() - m_panel->height()) / 2));
}
