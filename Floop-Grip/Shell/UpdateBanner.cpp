/*
 * Turns the state of an UpdateChecker into a strip with two alternative rows, the offer and the
 * running installation, and an error line beneath. The checker's changed signal runs refresh(),
 * which reads the state anew and rewrites the widgets, while the two buttons only call the checker
 * and leave the banner's widgets alone. The rows do not exist until refresh() first finds an
 * update, so code that touches them has to come after buildRows().
 */
#include "UpdateBanner.h"

#include "DekClampedText.h"
#include "NimboSpinner.h"
#include "ShellStyle.h"
#include "Theme.h"
#include "UpdateChecker.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int maxNoteLines = 3;
// An update can be on offer without a known version; the title then reads "Update v? available".
QString versionOrMark(const std::optional<QString> &v) { return v ? *v : QStringLiteral("?"); }
} // namespace

UpdateBanner::UpdateBanner(UpdateChecker *checker, QWidget *parent)
    : QWidget(parent)
    , m_checker(checker)
{
    setObjectName(QStringLiteral("updateBanner"));
    if (m_checker)
        connect(m_checker, &UpdateChecker::changed, this, &UpdateBanner::refresh);
    // Sets the starting state, since the signal tells only of later changes. Without a checker
    // this call hides the banner.
    refresh();
}

// Runs once, from refresh(), which takes a set m_offer as the sign that the rows exist; a second
// run would add a second set of children. The texts start empty because refresh() fills them right
// afterwards.
void UpdateBanner::buildRows()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(10);

    // Installing row.
    m_installing = new QWidget(this);
    m_installing->setObjectName(QStringLiteral("updateInstalling"));
    auto *inst = new QHBoxLayout(m_installing);
    inst->setContentsMargins(0, 0, 0, 0);
    inst->setSpacing(10);
    inst->addWidget(new NimboSpinner(Qt::white, 14, m_installing));
    auto *instCol = new QVBoxLayout;
    instCol->setSpacing(4);
    m_installingTitle = ShellStyle::label(QString(), ShellStyle::font(14, QFont::DemiBold), Qt::white, m_installing);
    m_installingTitle->setObjectName(QStringLiteral("updateInstallingTitle"));
    m_progress = new QProgressBar(m_installing);
    m_progress->setObjectName(QStringLiteral("updateProgress"));
    // Counts in thousandths. refresh() scales the checker's fraction by the same 1000, so the two
    // numbers must change together.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(4);
    m_progress->setStyleSheet(QStringLiteral("QProgressBar{background:%1;border:none;border-radius:2px;}"
                                             "QProgressBar::chunk{background:white;border-radius:2px;}")
                                  .arg(ShellStyle::css(ShellStyle::alpha(Qt::white, 0.25))));
    instCol->addWidget(m_installingTitle);
    instCol->addWidget(m_progress);
    inst->addLayout(instCol, 1);
    column->addWidget(m_installing);

    // Offer.
    m_offer = new QWidget(this);
    auto *offer = new QVBoxLayout(m_offer);
    offer->setContentsMargins(0, 0, 0, 0);
    offer->setSpacing(10);
    auto *top = new QHBoxLayout;
    top->setSpacing(8);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_title = ShellStyle::label(QString(), ShellStyle::font(14, QFont::Bold), Qt::white, m_offer);
    m_title->setObjectName(QStringLiteral("updateTitle"));
    // Up to three whole lines at whatever width the banner gets; longer notes end in an ellipsis.
    m_notes = new DekClampedText(QString(), ShellStyle::font(12), ShellStyle::alpha(Qt::white, 0.7), maxNoteLines,
                                 m_offer);
    m_notes->setObjectName(QStringLiteral("updateNotes"));
    texts->addWidget(m_title);
    texts->addWidget(m_notes);
    top->addLayout(texts, 1);
    auto *close = new QPushButton(m_offer);
    close->setObjectName(QStringLiteral("updateClose"));
    close->setFlat(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setIcon(ShellStyle::symbol(QStringLiteral("xmark"), 10, ShellStyle::alpha(Qt::white, 0.5)));
    close->setIconSize(QSize(10, 10));
    close->setFixedSize(18, 18);
    close->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;}"));
    top->addWidget(close, 0, Qt::AlignTop);
    offer->addLayout(top);
    auto *install = new QPushButton(QStringLiteral("INSTALL UPDATE"), m_offer);
    install->setObjectName(QStringLiteral("updateInstall"));
    install->setCursor(Qt::PointingHandCursor);
    install->setFont(ShellStyle::font(12, QFont::Bold, 1.5));
    install->setStyleSheet(QStringLiteral("QPushButton{color:white;background:%1;border:1px solid %2;"
                                          "border-radius:17px;padding:10px 0px;}")
                               .arg(ShellStyle::css(ShellStyle::alpha(Qt::white, 0.15)),
                                    ShellStyle::css(ShellStyle::alpha(Qt::white, 0.25))));
    // The 17px radius above has to fit in half of this height, 18: Qt's style sheets drop the
    // rounding when it does not.
    install->setFixedHeight(36);
    offer->addWidget(install);
    column->addWidget(m_offer);

    // A child of the banner and not of a row, so hiding either row does not take the error with
    // it.
    m_error = ShellStyle::label(QString(), ShellStyle::font(10), Qt::red, this);
    m_error->setObjectName(QStringLiteral("updateError"));
    m_error->setWordWrap(true);
    column->addWidget(m_error);

    // The checker is tested at the time of the click: the QPointer turns null if the checker is
    // destroyed while the banner is still on screen, and the click then does nothing.
    connect(close, &QPushButton::clicked, this, [this] {
        if (m_checker)
            m_checker->dismiss();
    });
    connect(install, &QPushButton::clicked, this, [this] {
        if (m_checker)
            m_checker->installUpdate();
    });
}

void UpdateBanner::refresh()
{
    if (!m_checker || !m_checker->updateAvailable()) {
        // An explicit hide also keeps the banner from appearing along with its parent when that is
        // shown.
        hide();
        return;
    }
    // Most starts find no update: the rows are made the first time one is offered.
    if (!m_offer)
        buildRows();
    const QString version = versionOrMark(m_checker->latestVersion());
    const bool installing = m_checker->isInstalling();
    // Exactly one of the two rows is shown; the texts of the hidden one are kept up to date as
    // well.
    m_installing->setVisible(installing);
    m_offer->setVisible(!installing);
    m_installingTitle->setText(QStringLiteral("Installing v") + version + QStringLiteral("..."));
    // QProgressBar ignores a value outside its range, so an overshoot is clamped: 0.256 gives 256,
    // while 1.2 gives 1200 and then 1000.
    m_progress->setValue(qBound(0, qRound(m_checker->installProgress() * 1000), 1000));
    m_title->setText(QStringLiteral("Update v") + version + QStringLiteral(" available"));
    const QString notes = m_checker->updateNotes().value_or(QString());
    m_notes->setText(notes);
    // A hidden widget drops out of the layout, so without notes the spacing under the title goes
    // too.
    m_notes->setVisible(!notes.isEmpty());
    const auto error = m_checker->installError();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    show();
}

void UpdateBanner::paintEvent(QPaintEvent *)
{
    // A bare QWidget subclass fills in no style sheet background by itself, so the blue is painted
    // here, under the child widgets.
    QPainter p(this);
    p.fillRect(rect(), Theme::accentBlue());
}
