#pragma once
// Layout check for views rendered at their real size: finds widgets drawn
// smaller than they need (cut text, squeezed buttons) and siblings that overlap.
// Header-only so that only the test executables that use it need QtWidgets.
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <QWidget>

namespace LayoutCheck {

inline QString describe(const QWidget *w)
{
    QString name = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty())
        name += QLatin1Char('#') + w->objectName();
    if (auto *l = qobject_cast<const QLabel *>(w); l && !l->text().isEmpty())
        name += QStringLiteral(" \"") + l->text().left(40) + QLatin1Char('"');
    if (auto *b = qobject_cast<const QAbstractButton *>(w); b && !b->text().isEmpty())
        name += QStringLiteral(" \"") + b->text().left(40) + QLatin1Char('"');
    for (const QWidget *p = w->parentWidget(); p; p = p->parentWidget())
        if (!p->objectName().isEmpty()) {
            name += QStringLiteral(" in #") + p->objectName();
            break;
        }
    return name;
}

inline bool layoutHolds(const QLayout *layout, const QWidget *w)
{
    if (!layout)
        return false;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (item->widget() == w)
            return true;
        if (item->layout() && layoutHolds(item->layout(), w))
            return true;
    }
    return false;
}

// Layers put in one cell of a grid on purpose (a view over another) may overlap.
inline bool sameGridCell(const QWidget *parent, const QWidget *a, const QWidget *b)
{
    auto *grid = qobject_cast<QGridLayout *>(parent->layout());
    if (!grid)
        return false;
    const int ia = grid->indexOf(const_cast<QWidget *>(a));
    const int ib = grid->indexOf(const_cast<QWidget *>(b));
    if (ia < 0 || ib < 0)
        return false;
    int ra, ca, rsa, csa, rb, cb, rsb, csb;
    grid->getItemPosition(ia, &ra, &ca, &rsa, &csa);
    grid->getItemPosition(ib, &rb, &cb, &rsb, &csb);
    return ra == rb && ca == cb;
}

// Placed by its parent's layout (not moved by hand, not an overlay).
inline bool laidOut(const QWidget *w) { return w->parentWidget() && layoutHolds(w->parentWidget()->layout(), w); }

inline bool fixedHeight(const QWidget *w) { return w->minimumHeight() == w->maximumHeight() && w->minimumHeight() > 0; }
inline bool fixedWidth(const QWidget *w) { return w->minimumWidth() == w->maximumWidth() && w->minimumWidth() > 0; }

// The height the widget needs at its current width.
inline int neededHeight(const QWidget *w)
{
    if (w->hasHeightForWidth())
        return w->heightForWidth(w->width());
    if (auto *l = qobject_cast<const QLabel *>(w); l && l->wordWrap())
        return l->heightForWidth(w->width());
    return w->sizeHint().height();
}

// The width the widget needs: a one-line label's text, a button's content.
inline int neededWidth(const QWidget *w)
{
    if (auto *l = qobject_cast<const QLabel *>(w)) {
        if (l->wordWrap() || l->text().isEmpty() || !l->pixmap().isNull())
            return w->minimumSizeHint().width();
        return l->sizeHint().width();
    }
    // A plain button draws its text itself; one built of a layout shows what its
    // children show (they may elide), so its minimum is what it needs.
    if (qobject_cast<const QAbstractButton *>(w) && !w->layout())
        return w->sizeHint().width();
    return w->minimumSizeHint().width();
}

inline void walk(const QWidget *w, QStringList &problems)
{
    const QList<QWidget *> children = w->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    QList<QWidget *> placed;
    for (QWidget *c : children) {
        // A scroll area's own bars and corners are its business, not the view's.
        if (!c->isVisibleTo(w) || c->isWindow() || qobject_cast<const QScrollBar *>(c))
            continue;
        if (laidOut(c)) {
            placed.append(c);
            const QSizePolicy p = c->sizePolicy();
            // A scroll area's content may be taller than the area: that is what it scrolls.
            const bool scrolls = qobject_cast<const QAbstractScrollArea *>(c);
            if (!scrolls && !fixedHeight(c) && p.verticalPolicy() != QSizePolicy::Ignored) {
                const int need = neededHeight(c);
                if (need > 0 && c->height() < need)
                    problems << QStringLiteral("%1: %2 px high, needs %3").arg(describe(c)).arg(c->height()).arg(need);
            }
            if (!scrolls && !fixedWidth(c) && p.horizontalPolicy() != QSizePolicy::Ignored) {
                const int need = neededWidth(c);
                if (need > 0 && c->width() < need)
                    problems << QStringLiteral("%1: %2 px wide, needs %3").arg(describe(c)).arg(c->width()).arg(need);
            }
        }
        walk(c, problems);
    }
    // Stacked pages share one place by design.
    if (qobject_cast<const QStackedWidget *>(w) || qobject_cast<QStackedLayout *>(w->layout()))
        return;
    for (qsizetype i = 0; i < placed.size(); ++i)
        for (qsizetype j = i + 1; j < placed.size(); ++j) {
            if (sameGridCell(w, placed[i], placed[j]))
                continue;
            const QRect overlap = placed[i]->geometry().intersected(placed[j]->geometry());
            if (overlap.width() > 0 && overlap.height() > 0)
                problems << QStringLiteral("%1 overlaps %2").arg(describe(placed[i]), describe(placed[j]));
        }
}

// Every fault under `root` as it is laid out now (root shown at its real size).
inline QStringList problems(const QWidget *root)
{
    QStringList out;
    walk(root, out);
    return out;
}

// The fault list as one message for QVERIFY2.
inline QByteArray message(const QStringList &problems) { return problems.join(QLatin1Char('\n')).toUtf8(); }

// Saves a picture of the view into the test's own temporary folder (TMPDIR is
// private to each test run) for a person to look at; returns its path.
inline QString savePicture(QWidget *w, const QString &name)
{
    const QString path = QDir::temp().filePath(name.endsWith(QLatin1String(".png")) ? name : name + QStringLiteral(".png"));
    w->grab().save(path);
    return path;
}
} // namespace LayoutCheck
