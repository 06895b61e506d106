/*
 * Stacks a caption over a rounded box that holds a line edit and, if given, one trailing widget.
 * Typing is passed on as the field's own signal, while Return runs a stored callback, so an owner
 * can listen to either. The line edit holds the only copy of the text; reads and writes go
 * straight to it.
 */
#include "EditorialField.h"

#include "EditorialBox.h"
#include "OnboardingStyle.h"
#include "Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

EditorialField::EditorialField(const QString &label, const QString &placeholder, bool isSecure, QWidget *trailing,
                               std::function<void()> submit, QWidget *parent)
    : QWidget(parent), onSubmit(std::move(submit)), m_secure(isSecure)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_label = OnboardingStyle::label(label, OnboardingStyle::font(9, QFont::DemiBold, OnboardingStyle::Design::standard, 1.8),
                                     OnboardingStyle::alpha(Theme::paper(), 0.45), this);
    column->addWidget(m_label);

    auto *box = new EditorialBox(this);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(14, 12, 14, 12);
    m_input = new QLineEdit(box);
    m_input->setObjectName(QStringLiteral("input"));
    m_input->setFrame(false);
    m_input->setPlaceholderText(placeholder);
    m_input->setFont(OnboardingStyle::font(14));
    QPalette pal = m_input->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, Theme::paper());
    pal.setColor(QPalette::PlaceholderText, OnboardingStyle::alpha(Theme::paper(), 0.3));
    m_input->setPalette(pal);
    m_input->setEchoMode(isSecure ? QLineEdit::Password : QLineEdit::Normal);
    row->addWidget(m_input, 1);
    if (trailing) {
        // The box becomes the owner of the trailing widget, whoever made it, and deletes it along
        // with itself.
        trailing->setParent(box);
        row->addWidget(trailing);
    }
    column->addWidget(box);

    // QLineEdit emits textEdited for the user's edits only. A setText() from code therefore sends
    // nothing back, and an owner can write its state here without a loop.
    connect(m_input, &QLineEdit::textEdited, this, &EditorialField::textEdited);
    // The callback is looked up at each press, not copied here, so replacing the public onSubmit
    // later takes effect. An empty one makes Return do nothing.
    connect(m_input, &QLineEdit::returnPressed, this, [this] {
        if (onSubmit)
            onSubmit();
    });
}

QString EditorialField::text() const { return m_input->text(); }

void EditorialField::setText(const QString &text)
{
    // QLineEdit::setText moves the cursor to the end, which would disturb an edit in the middle
    // when an owner echoes the typed text back.
    if (m_input->text() != text)
        m_input->setText(text);
}

void EditorialField::setSecure(bool secure)
{
    m_secure = secure;
    m_input->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
}
