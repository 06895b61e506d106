/*
 * Declares the sign-in page as one widget whose state lies in a few plain fields: the typed texts,
 * m_usePassword, m_codeSent and the selected country. No Mode is stored, so mode() has to work it
 * out whenever it is asked. Three of the steps are coroutines, which can hand control back to the
 * event loop while they wait, so those fields can change between the start and the end of one.
 */
#pragma once
#include "CountryCode.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <QCoro/QCoroTask>

#include "CountryPickerView.h"
class EditorialField;
class FloopAccount;
class PrimaryButton;
class QLabel;
class QLineEdit;
class QPushButton;

// Signs the user in, by a one-time code sent to an e-mail address or phone
// number, or by e-mail and password; moves on once the profile has loaded.
// Every failure shows the account's own message.
class ConnectStep : public QWidget {
    Q_OBJECT
public:
    enum class Mode { identity, code, password };
    static constexpr int identityFocusDelayMs = 300;
    static constexpr int codeFocusDelayMs = 200;

    ConnectStep(FloopAccount &account, std::function<void()> onNext, QWidget *parent = nullptr);

    Mode mode() const;
    bool isPhone() const;
    QString fullPhoneNumber() const;
    // The rules on their own, for any entry and country.
    static bool isPhoneEntry(const QString &identity);
    static QString phoneNumber(const QString &identity, const CountryCode &country);

    const CountryCode &selectedCountry() const { return m_selectedCountry; }
    CountryPickerView *countryPicker() const { return m_picker; }

    std::function<void()> onNext;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void setCodeSent(bool sent);
    void setOtpCode(const QString &code);
    void submitIdentity();
    void submitOTP();
    void submitPassword();
    void primaryPressed();
    void resend();
    void changeIdentity();
    void toggleMode();
    void toggleCountryPicker();

    // A member coroutine's frame keeps the this pointer, not the widget, so the widget must still
    // exist whenever one resumes and touches a member.
    QCoro::Task<> sendCodeTask(bool resending);
    QCoro::Task<> verifyTask();
    QCoro::Task<> passwordTask();

    // Held by reference, so the account must outlive this widget.
    FloopAccount &m_account;
    QString m_identity;
    QString m_otpCode;
    QString m_passwordInput;
    bool m_showPassword = false;
    bool m_usePassword = false;
    bool m_codeSent = false;
    // CountryCode has no default constructor, so this field needs an initial value.
    CountryCode m_selectedCountry = CountryCode::us();
    bool m_shownOnce = false;

    QLabel *m_instruction;
    QWidget *m_passwordBlock;
    EditorialField *m_emailField;
    EditorialField *m_passwordField;
    QPushButton *m_eyeButton;
    QWidget *m_codeBlock;
    QLineEdit *m_codeInput;
    QWidget *m_identityBlock;
    QLabel *m_identityLabel;
    QWidget *m_countryBox;
    QPushButton *m_countryButton;
    QLabel *m_flag;
    QLabel *m_dial;
    QLineEdit *m_identityInput;
    QWidget *m_errorRow;
    QLabel *m_errorLabel;
    PrimaryButton *m_primary;
    QPushButton *m_resend;
    QPushButton *m_change;
    QPushButton *m_modeLink;
    // Turns null by itself once the picker is destroyed, so callers of countryPicker() must be
    // ready for null.
    QPointer<CountryPickerView> m_picker;
};
