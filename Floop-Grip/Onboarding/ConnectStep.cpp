/*
 * Runs the sign-in page, which has three faces: an email or phone entry, a code entry and an email
 * with password. Two flags, m_codeSent and m_usePassword, decide the face, and refresh() redraws
 * the page from the members. Edits and button presses change those members and then call
 * refresh(), while the account's busy and error signals call it too. The submit methods check
 * their guards and start a coroutine that talks to the account. A verified code or accepted
 * password is followed by a profile fetch, and onNext runs once that has succeeded.
 */
#include "ConnectStep.h"

#include "CountryPickerView.h"
#include "EditorialBox.h"
#include "EditorialField.h"
#include "Eyebrow.h"
#include "FloopAccount.h"
#include "OnboardingStyle.h"
#include "PrimaryButton.h"
#include "Text.h"
#include "Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
const QString kExampleEmail = QStringLiteral("you@example.com");
// Widest the sign-in address may be drawn in the code screen's instruction.
constexpr int kMaxShownIdentityWidth = 260;
// Shared by the automatic submit, the button state and the Return key guard. The instruction text
// in refresh() spells out "6-digit" by itself, so a change here needs one there.
constexpr int kCodeLength = 6;

// Keeps what QChar::isNumber() accepts, which is wider than 0 to 9, and drops the rest in place:
// "(555) 000-0000" becomes "5550000000".
QString numericCharacters(const QString &s)
{
    QString out;
    for (const QChar c : s)
        if (c.isNumber())
            out += c;
    return out;
}

QLabel *smallCapsLabel(const QString &text, QWidget *parent)
{
    return OnboardingStyle::label(text, OnboardingStyle::font(9, QFont::DemiBold, OnboardingStyle::Design::standard, 1.8),
                                  OnboardingStyle::alpha(Theme::paper(), 0.45), parent);
}

// The five-point orange dot of the error row.
class ErrorDot : public QWidget {
public:
    explicit ErrorDot(QWidget *parent) : QWidget(parent) { setFixedSize(5, 5); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::accentOrange());
        p.drawEllipse(rect());
    }
};

// Hides go back to the step, whichever way the popup closed.
class PopupWatcher : public QObject {
public:
    PopupWatcher(QObject *parent, std::function<void()> onHide) : QObject(parent), m_onHide(std::move(onHide)) {}
    // Returning false lets the popup handle the event as usual; the filter just listens.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && m_onHide)
            m_onHide();
        return false;
    }

private:
    std::function<void()> m_onHide;
};
} // namespace

// Builds the widgets of all three modes into one column, where refresh() later shows or hides
// them. The account is kept by reference and must outlive the step. The closing refresh() call has
// to stay last, because it touches nearly every widget created here.
ConnectStep::ConnectStep(FloopAccount &account, std::function<void()> next, QWidget *parent)
    : QWidget(parent), onNext(std::move(next)), m_account(account)
{
    using S = OnboardingStyle;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    column->addWidget(new Eyebrow(QStringLiteral("Step 01 \u2014 Sign In"), this));
    auto *heading = S::label(QStringLiteral("Connect your\nFloop account"), S::font(32, QFont::Normal, S::Design::serif, -0.5),
                             Theme::paper(), this);
    heading->setObjectName(QStringLiteral("heading"));
    column->addWidget(heading);
    m_instruction = S::label(QString(), S::font(12), Theme::muted(), this, true);
    m_instruction->setObjectName(QStringLiteral("instruction"));
    column->addWidget(m_instruction);
    column->addSpacing(4);

    // Password mode.
    m_passwordBlock = new QWidget(this);
    auto *pw = new QVBoxLayout(m_passwordBlock);
    pw->setContentsMargins(0, 0, 0, 0);
    pw->setSpacing(18);
    m_emailField = new EditorialField(QStringLiteral("EMAIL"), kExampleEmail, false, nullptr, {}, m_passwordBlock);
    m_emailField->setObjectName(QStringLiteral("emailField"));
    pw->addWidget(m_emailField);
    m_eyeButton = new QPushButton;
    m_eyeButton->setObjectName(QStringLiteral("showPasswordButton"));
    m_eyeButton->setFlat(true);
    m_eyeButton->setCursor(Qt::PointingHandCursor);
    m_eyeButton->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    m_eyeButton->setIconSize(QSize(14, 14));
    m_passwordField = new EditorialField(QStringLiteral("PASSWORD"), QString(10, QChar(0x2022)), true, m_eyeButton,
                                         [this] { submitPassword(); }, m_passwordBlock);
    m_passwordField->setObjectName(QStringLiteral("passwordField"));
    pw->addWidget(m_passwordField);
    column->addWidget(m_passwordBlock);

    // Code mode.
    m_codeBlock = new QWidget(this);
    auto *cb = new QVBoxLayout(m_codeBlock);
    cb->setContentsMargins(0, 0, 0, 0);
    cb->setSpacing(6);
    cb->addWidget(smallCapsLabel(QStringLiteral("VERIFICATION CODE"), m_codeBlock));
    auto *codeBox = new EditorialBox(m_codeBlock);
    auto *codeRow = new QHBoxLayout(codeBox);
    codeRow->setContentsMargins(14, 12, 14, 12);
    m_codeInput = new QLineEdit(codeBox);
    m_codeInput->setObjectName(QStringLiteral("codeField"));
    m_codeInput->setPlaceholderText(QStringLiteral("123456"));
    S::styleInput(m_codeInput, 14);
    codeRow->addWidget(m_codeInput);
    cb->addWidget(codeBox);
    column->addWidget(m_codeBlock);

    // Identity mode.
    m_identityBlock = new QWidget(this);
    auto *ib = new QVBoxLayout(m_identityBlock);
    ib->setContentsMargins(0, 0, 0, 0);
    ib->setSpacing(6);
    m_identityLabel = smallCapsLabel(QString(), m_identityBlock);
    m_identityLabel->setObjectName(QStringLiteral("identityLabel"));
    ib->addWidget(m_identityLabel);
    auto *identityRow = new QHBoxLayout;
    identityRow->setSpacing(8);
    m_countryBox = new EditorialBox(m_identityBlock);
    auto *countryLayout = new QHBoxLayout(m_countryBox);
    countryLayout->setContentsMargins(0, 0, 0, 0);
    m_countryButton = new QPushButton(m_countryBox);
    m_countryButton->setObjectName(QStringLiteral("countryButton"));
    m_countryButton->setFlat(true);
    m_countryButton->setCursor(Qt::PointingHandCursor);
    m_countryButton->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    auto *countryLabel = new QHBoxLayout(m_countryButton);
    countryLabel->setContentsMargins(12, 12, 12, 12);
    countryLabel->setSpacing(4);
    m_flag = new QLabel(m_countryButton);
    m_flag->setObjectName(QStringLiteral("flag"));
    m_flag->setFont(S::font(16));
    countryLabel->addWidget(m_flag);
    m_dial = S::label(QString(), S::font(14), Theme::paper(), m_countryButton);
    m_dial->setObjectName(QStringLiteral("dialCode"));
    countryLabel->addWidget(m_dial);
    auto *chevron = new QLabel(m_countryButton);
    chevron->setPixmap(S::symbol(QStringLiteral("chevron.down"), S::alpha(Theme::paper(), 0.4), 8));
    countryLabel->addWidget(chevron);
    // The labels lie on top of the button, so they are made transparent to the mouse and a press
    // on the flag, dial code or chevron lands on the button. This must run after the three labels
    // exist, since it finds them by searching the button's children.
    for (QLabel *l : m_countryButton->findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    countryLayout->addWidget(m_countryButton);
    m_countryBox->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    identityRow->addWidget(m_countryBox);
    auto *identityBox = new EditorialBox(m_identityBlock);
    auto *idRow = new QHBoxLayout(identityBox);
    idRow->setContentsMargins(14, 12, 14, 12);
    m_identityInput = new QLineEdit(identityBox);
    m_identityInput->setObjectName(QStringLiteral("identityField"));
    S::styleInput(m_identityInput, 14);
    idRow->addWidget(m_identityInput);
    // The stretch gives the text box the width the country box leaves, and the whole row when that
    // box is hidden.
    identityRow->addWidget(identityBox, 1);
    ib->addLayout(identityRow);
    column->addWidget(m_identityBlock);

    // Error row.
    m_errorRow = new QWidget(this);
    auto *er = new QHBoxLayout(m_errorRow);
    er->setContentsMargins(0, 0, 0, 0);
    er->setSpacing(6);
    er->addWidget(new ErrorDot(m_errorRow), 0, Qt::AlignVCenter);
    m_errorLabel = S::label(QString(), S::font(11), Theme::accentOrange(), m_errorRow, true);
    m_errorLabel->setObjectName(QStringLiteral("errorLabel"));
    er->addWidget(m_errorLabel, 1);
    column->addWidget(m_errorRow);
    column->addSpacing(2);

    m_primary = new PrimaryButton(QString(), true, [this] { primaryPressed(); }, this);
    m_primary->setObjectName(QStringLiteral("primaryButton"));
    column->addWidget(m_primary);
    const QFont linkFont = S::font(10, QFont::Normal, S::Design::standard, 0.5);
    m_resend = S::textButton(QStringLiteral("Resend code"), linkFont, Theme::accentBlue(), this);
    m_resend->setObjectName(QStringLiteral("resendButton"));
    column->addWidget(m_resend, 0, Qt::AlignHCenter);
    m_change = S::textButton(QStringLiteral("\u2190 Change email or phone"), linkFont, S::alpha(Theme::paper(), 0.35), this);
    m_change->setObjectName(QStringLiteral("changeButton"));
    column->addWidget(m_change, 0, Qt::AlignHCenter);
    column->addSpacing(4);
    m_modeLink = S::textButton(QString(), linkFont, S::alpha(Theme::paper(), 0.3), this);
    m_modeLink->setObjectName(QStringLiteral("modeLinkButton"));
    m_modeLink->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(m_modeLink);

    // textEdited fires for typing but not for setText(), so the writes refresh() makes to this
    // input do not come back here.
    connect(m_identityInput, &QLineEdit::textEdited, this, [this](const QString &t) {
        m_identity = t;
        refresh();
    });
    connect(m_identityInput, &QLineEdit::returnPressed, this, &ConnectStep::submitIdentity);
    // Both this field and the identity input write m_identity, so an address typed in one mode is
    // still there after switching to the other.
    connect(m_emailField, &EditorialField::textEdited, this, [this](const QString &t) {
        m_identity = t;
        refresh();
    });
    connect(m_passwordField, &EditorialField::textEdited, this, [this](const QString &t) {
        m_passwordInput = t;
        refresh();
    });
    // Using textEdited matters here as well: refresh() may write the trimmed code back, and with
    // textChanged that write would enter setOtpCode() again.
    connect(m_codeInput, &QLineEdit::textEdited, this, &ConnectStep::setOtpCode);
    connect(m_codeInput, &QLineEdit::returnPressed, this, &ConnectStep::submitOTP);
    connect(m_eyeButton, &QPushButton::clicked, this, [this] {
        m_showPassword = !m_showPassword;
        refresh();
    });
    connect(m_countryButton, &QPushButton::clicked, this, &ConnectStep::toggleCountryPicker);
    connect(m_resend, &QPushButton::clicked, this, &ConnectStep::resend);
    connect(m_change, &QPushButton::clicked, this, &ConnectStep::changeIdentity);
    connect(m_modeLink, &QPushButton::clicked, this, &ConnectStep::toggleMode);
    // With these two connections the coroutines need not update the button titles or the error row
    // themselves.
    connect(&m_account, &FloopAccount::isAuthenticatingChanged, this, &ConnectStep::refresh);
    connect(&m_account, &FloopAccount::authErrorChanged, this, &ConnectStep::refresh);
    refresh();
}

// --- rules --------------------------------------------------------------------

bool ConnectStep::isPhoneEntry(const QString &identity)
{
    // A leading "+" settles the question at once, whatever follows it. Without one, each character
    // must be a number, hyphen, space or bracket: "555 000-0000" is a phone entry, "555a" is not.
    // A single "5" already counts, so the country box appears with the first digit typed.
    const QString t = Text::trimTabsAndSpaceSeparators(identity);
    if (t.startsWith(QLatin1Char('+')))
        return true;
    // An empty entry has no character to fail the loop below and would otherwise pass as a phone
    // number.
    if (t.isEmpty())
        return false;
    for (const QChar c : t)
        if (!c.isNumber() && c != QLatin1Char('-') && c != QLatin1Char(' ') && c != QLatin1Char('(') && c != QLatin1Char(')'))
            return false;
    return true;
}

// Builds "+" followed by digits, without spaces or punctuation. With dial code "44", "(555)
// 000-0000" gives "+445550000000", while "+1 555 000 0000" ignores the chosen country and gives
// "+15550000000". The dial code is expected without its own "+", as one is added here.
QString ConnectStep::phoneNumber(const QString &identity, const CountryCode &country)
{
    // An entry already in international form keeps its own country code.
    if (Text::trimTabsAndSpaceSeparators(identity).startsWith(QLatin1Char('+')))
        return QStringLiteral("+") + numericCharacters(identity);
    return QStringLiteral("+") + country.dialCode() + numericCharacters(identity);
}

bool ConnectStep::isPhone() const { return isPhoneEntry(m_identity); }
QString ConnectStep::fullPhoneNumber() const { return phoneNumber(m_identity, m_selectedCountry); }

// The mode is worked out from the flags instead of being stored, so it cannot disagree with them.
// Password mode wins even if m_codeSent is set.
ConnectStep::Mode ConnectStep::mode() const
{
    if (m_usePassword)
        return Mode::password;
    return m_codeSent ? Mode::code : Mode::identity;
}

// --- view ---------------------------------------------------------------------

void ConnectStep::refresh()
{
    const Mode m = mode();
    const bool busy = m_account.isAuthenticating();
    const bool phone = isPhone();
    switch (m) {
    case Mode::password:
        m_instruction->setText(QStringLiteral("Sign in with your email and password."));
        m_primary->setTitle(busy ? QStringLiteral("Signing In\u2026") : QStringLiteral("Sign In"));
        // The disabled states follow the guards of the submit methods, which still need their own
        // checks because the Return key does not go through the button.
        m_primary->setDisabledState(m_identity.isEmpty() || m_passwordInput.isEmpty() || busy);
        break;
    case Mode::code:
        // An address has no place to wrap: a long one is shortened in the middle,
        // keeping its start and its domain.
        m_instruction->setText(QStringLiteral("Enter the 6-digit code we sent to ")
                               + m_instruction->fontMetrics().elidedText(phone ? fullPhoneNumber() : m_identity,
                                                                         Qt::ElideMiddle, kMaxShownIdentityWidth)
                               + QStringLiteral("."));
        m_primary->setTitle(busy ? QStringLiteral("Verifying\u2026") : QStringLiteral("Verify Code"));
        m_primary->setDisabledState(m_otpCode.size() < kCodeLength || busy);
        break;
    case Mode::identity:
        m_instruction->setText(QStringLiteral("Enter your email or phone number. We'll send you a sign-in code."));
        m_primary->setTitle(busy ? QStringLiteral("Sending\u2026") : QStringLiteral("Send Code"));
        m_primary->setDisabledState(m_identity.isEmpty() || busy);
        break;
    }
    m_passwordBlock->setVisible(m == Mode::password);
    m_codeBlock->setVisible(m == Mode::code);
    m_identityBlock->setVisible(m == Mode::identity);
    m_resend->setVisible(m == Mode::code);
    m_change->setVisible(m == Mode::code);
    m_modeLink->setText(m == Mode::password ? QStringLiteral("Use a sign-in code instead")
                                            : QStringLiteral("Use password instead"));

    m_identityLabel->setText(phone ? QStringLiteral("PHONE NUMBER") : QStringLiteral("EMAIL OR PHONE"));
    m_identityInput->setPlaceholderText(phone ? QStringLiteral("555 000 0000")
                                              : kExampleEmail + QStringLiteral("  or  555 000 0000"));
    m_countryBox->setVisible(phone);
    m_flag->setText(m_selectedCountry.flag());
    m_dial->setText(QStringLiteral("+") + m_selectedCountry.dialCode());
    // A push button takes its size hint from its own text and icon, not from a layout placed
    // inside it. The minimum is therefore copied from the layout, and again on each refresh, since
    // a longer dial code needs more room.
    m_countryButton->setMinimumSize(m_countryButton->layout()->sizeHint());

    // setText() moves the cursor to the end, and refresh() runs on each keystroke. Writing just
    // when the text differs lets the user edit in the middle of the entry.
    if (m_identityInput->text() != m_identity)
        m_identityInput->setText(m_identity);
    m_emailField->setText(m_identity);
    m_passwordField->setText(m_passwordInput);
    m_passwordField->setSecure(!m_showPassword);
    m_eyeButton->setIcon(QIcon(OnboardingStyle::symbol(m_showPassword ? QStringLiteral("eye.slash") : QStringLiteral("eye"),
                                                       OnboardingStyle::alpha(Theme::paper(), 0.4), 28)));
    // Differs after setOtpCode() has trimmed the entry or after the code was cleared, and then the
    // input is brought into line.
    if (m_codeInput->text() != m_otpCode)
        m_codeInput->setText(m_otpCode);

    const auto &error = m_account.authError();
    m_errorRow->setVisible(error.has_value());
    m_errorLabel->setText(error.value_or(QString()));
}

void ConnectStep::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Later show events, such as a return to this page, must not pull the focus back to the
    // identity input.
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    // Passing this as the context drops the pending call if the step is destroyed before the delay
    // ends.
    QTimer::singleShot(identityFocusDelayMs, this, [this] { m_identityInput->setFocus(Qt::OtherFocusReason); });
}

// --- actions ------------------------------------------------------------------

void ConnectStep::setCodeSent(bool sent)
{
    // Compared before the flag is overwritten, so the focus moves on the change from unsent to
    // sent and not on a repeated call.
    const bool became = sent && !m_codeSent;
    m_codeSent = sent;
    refresh();
    if (became)
        QTimer::singleShot(codeFocusDelayMs, this, [this] { m_codeInput->setFocus(Qt::OtherFocusReason); });
}

// Stores the typed code and submits it by itself once enough digits are there. A pasted "123 456"
// has six digits, is stored as "123456" and goes straight to verification; "1234567" is cut to
// "123456". A shorter entry, or one made while the account is authenticating, is kept as typed and
// not sent.
void ConnectStep::setOtpCode(const QString &code)
{
    m_otpCode = code;
    const QString digits = numericCharacters(code);
    if (digits.size() >= kCodeLength && !m_account.isAuthenticating()) {
        m_otpCode = digits.left(kCodeLength);
        // Shows the trimmed code in the input before the check begins.
        refresh();
        verifyTask();
        return;
    }
    refresh();
}

// Reached from both the button and the Return key. The false argument marks a first send, whose
// success moves the page to code mode.
void ConnectStep::submitIdentity()
{
    if (!m_identity.isEmpty() && !m_account.isAuthenticating())
        sendCodeTask(false);
}

void ConnectStep::submitOTP()
{
    if (m_otpCode.size() >= kCodeLength && !m_account.isAuthenticating())
        verifyTask();
}

void ConnectStep::submitPassword()
{
    if (!m_identity.isEmpty() && !m_passwordInput.isEmpty() && !m_account.isAuthenticating())
        passwordTask();
}

void ConnectStep::primaryPressed()
{
    // The button is disabled whenever its guard fails; the same guards apply.
    switch (mode()) {
    case Mode::identity:
        submitIdentity();
        break;
    case Mode::code:
        submitOTP();
        break;
    case Mode::password:
        submitPassword();
        break;
    }
}

// Empties the old code and error first, so neither remains beside the new request. The true
// argument tells sendCodeTask() to leave the mode as it is.
void ConnectStep::resend()
{
    m_otpCode.clear();
    m_account.setAuthError(std::nullopt);
    refresh();
    sendCodeTask(true);
}

// Goes back to the identity entry but keeps m_identity, so the user can correct the address
// instead of typing it again.
void ConnectStep::changeIdentity()
{
    m_codeSent = false;
    m_otpCode.clear();
    m_account.setAuthError(std::nullopt);
    refresh();
}

// Clears the code, password and error but keeps the identity. As m_codeSent is reset too, going
// from the code screen to password mode and back ends at the identity entry, not at the code.
void ConnectStep::toggleMode()
{
    m_usePassword = !m_usePassword;
    m_codeSent = false;
    m_otpCode.clear();
    m_passwordInput.clear();
    m_account.setAuthError(std::nullopt);
    refresh();
}

void ConnectStep::toggleCountryPicker()
{
    // The same button opens and closes the picker, so an open one is closed and nothing new is
    // built.
    if (m_picker) {
        m_picker->close();
        return;
    }
    auto *picker = new CountryPickerView(m_selectedCountry, [this](const CountryCode &country) {
        m_selectedCountry = country;
        refresh();
        if (m_picker)
            m_picker->close();
    }, this);
    // As a popup the picker becomes a window of its own, though the step remains its parent. Its
    // position is therefore in screen coordinates, which is why the button's corner goes through
    // mapToGlobal() below.
    picker->setWindowFlags(Qt::Popup);
    // Closing destroys the picker, so each opening builds a new one that starts from the current
    // country.
    picker->setAttribute(Qt::WA_DeleteOnClose);
    // The watcher is a child of the picker and is destroyed along with it.
    picker->installEventFilter(new PopupWatcher(picker, [this] { refresh(); }));
    m_picker = picker;
    picker->move(m_countryButton->mapToGlobal(QPoint(0, m_countryButton->height() + 4)));
    picker->show();
}

// --- tasks --------------------------------------------------------------------

QCoro::Task<> ConnectStep::sendCodeTask(bool resending)
{
    // The step may be destroyed while the coroutine waits. The QPointer then turns null, and no
    // member may be touched after a co_await until it has been checked.
    QPointer<ConnectStep> self(this);
    FloopAccount &account = m_account;
    bool sent = false;
    if (isPhone())
        sent = co_await account.sendOTPPhone(fullPhoneNumber());
    else
        sent = co_await account.sendOTPEmail(m_identity);
    // A resend stops here even on success: the user may have gone back to change the address
    // during the wait, and setCodeSent(true) would throw them onto the code screen again.
    if (!self || resending || !sent)
        co_return;
    self->setCodeSent(true);
}

QCoro::Task<> ConnectStep::verifyTask()
{
    QPointer<ConnectStep> self(this);
    // A local reference lets the code after the wait reach the account without going through the
    // step.
    FloopAccount &account = m_account;
    bool verified = false;
    // Exactly one of email and phone is passed, the other being nullopt. The choice follows
    // isPhone(), as it does when the code is sent.
    if (isPhone())
        verified = co_await account.verifyOTP(std::nullopt, fullPhoneNumber(), m_otpCode);
    else
        verified = co_await account.verifyOTP(m_identity, std::nullopt, m_otpCode);
    // A failed check ends here without a message of its own; an error held by the account reaches
    // the page through refresh().
    if (!self || !verified)
        co_return;
    const bool loaded = co_await account.fetchProfile();
    // The profile fetch is a second wait, so the step is checked again. onNext is tested because
    // calling an empty std::function throws.
    if (self && loaded && self->onNext)
        self->onNext();
}

QCoro::Task<> ConnectStep::passwordTask()
{
    QPointer<ConnectStep> self(this);
    FloopAccount &account = m_account;
    // The identity goes in as typed, without the phone number handling of the code flow.
    const bool signedIn = co_await account.signInWithPassword(m_identity, m_passwordInput);
    if (!self || !signedIn)
        co_return;
    // As in verifyTask(), being signed in is not enough to move on: if the profile does not load,
    // the page stays where it is.
    const bool loaded = co_await account.fetchProfile();
    if (self && loaded && self->onNext)
        self->onNext();
}
