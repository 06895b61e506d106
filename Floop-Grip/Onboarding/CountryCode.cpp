/*
 * Holds the fixed table of countries and the lookups on it. The table is built on the first call
 * of allCases(), and fromRawValue(), us() and the picker's list all read that one copy.
 */
#include "CountryCode.h"

CountryCode::CountryCode(const char *rawValue, const char *name, const char *dialCode, const char *letters)
    : m_rawValue(QString::fromLatin1(rawValue)), m_name(QString::fromLatin1(name)),
      m_dialCode(QString::fromLatin1(dialCode)), m_letters(QString::fromLatin1(letters))
{
}

const QList<CountryCode> &CountryCode::allCases()
{
    // The order matters: us() takes the first entry, and the picker lists the countries as they
    // stand here. Dial codes are not unique (the United States and Canada share 1), so only the
    // raw value identifies a country.
    static const QList<CountryCode> all{
        {"us", "United States", "1", "US"},   {"gb", "United Kingdom", "44", "GB"}, {"ca", "Canada", "1", "CA"},
        {"au", "Australia", "61", "AU"},      {"in_", "India", "91", "IN"},         {"de", "Germany", "49", "DE"},
        {"fr", "France", "33", "FR"},         {"br", "Brazil", "55", "BR"},         {"mx", "Mexico", "52", "MX"},
        {"jp", "Japan", "81", "JP"},          {"kr", "South Korea", "82", "KR"},    {"cn", "China", "86", "CN"},
        {"ng", "Nigeria", "234", "NG"},       {"gh", "Ghana", "233", "GH"},         {"ke", "Kenya", "254", "KE"},
        {"za", "South Africa", "27", "ZA"},   {"ph", "Philippines", "63", "PH"},    {"pk", "Pakistan", "92", "PK"},
        {"bd", "Bangladesh", "880", "BD"},    {"eg", "Egypt", "20", "EG"},
    };
    return all;
}

std::optional<CountryCode> CountryCode::fromRawValue(const QString &rawValue)
{
    for (const CountryCode &c : allCases())
        if (c.m_rawValue == rawValue)
            return c;
    return std::nullopt;
}

CountryCode CountryCode::us() { return allCases().first(); }

QString CountryCode::flag() const
{
    // Each letter must be an upper-case A to Z, as its distance from A picks the symbol: for "US",
    // U is 20 on, giving 0x1F1FA, and S is 18 on, giving 0x1F1F8.
    QString out;
    for (const QChar letter : m_letters) {
        const char32_t symbol = 0x1F1E6 + (letter.unicode() - u'A');
        out += QString::fromUcs4(&symbol, 1);
    }
    return out;
}
