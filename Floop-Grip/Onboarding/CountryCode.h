#pragma once
#include <QList>
#include <QString>
#include <optional>

// One of the fixed countries whose calling codes phone sign-in offers.
// Identified by its raw value; equal when the raw values are.
class CountryCode {
public:
    static const QList<CountryCode> &allCases();
    // Exact, case-sensitive match of the raw value.
    static std::optional<CountryCode> fromRawValue(const QString &rawValue);
    static CountryCode us();

    const QString &rawValue() const { return m_rawValue; }
    const QString &id() const { return m_rawValue; }
    const QString &name() const { return m_name; }
    const QString &dialCode() const { return m_dialCode; } // digits, no "+"
    // The two regional-indicator symbols spelling the ISO letters.
    QString flag() const;

    friend bool operator==(const CountryCode &a, const CountryCode &b) { return a.m_rawValue == b.m_rawValue; }

private:
    CountryCode(const char *rawValue, const char *name, const char *dialCode, const char *letters);
    QString m_rawValue;
    QString m_name;
    QString m_dialCode;
    QString m_letters;
};
