#pragma once
#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>
#include <functional>
#include <optional>

class ContactAvatar;
class ContactPickerLine;

// The frame both rows of the contact picker share: avatar, a block of up to
// three lines, a flexible space and a trailing mark, on a rounded tile. The
// whole row is one plain button running its tap action; it decides nothing
// itself. Rows hold no state: the picker builds new ones when anything changes.
class ContactPickerRow : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QColor background;
        QColor border;
        QColor ring;
        std::optional<QString> avatarAddress;
        QString initialsSource;
        QString line1;
        QString line2;
        std::optional<QString> line3;
        QFont line3Font;
        QColor line3Color;
        bool showCheckmark = false;
        bool isSelected = false;
        QString trailingSymbol; // when showCheckmark is false
        QColor trailingColor;
    };

    ContactPickerRow(const Look &look, std::function<void()> onTap, QWidget *parent = nullptr);

    const Look &look() const { return m_look; }
    ContactAvatar *avatar() const { return m_avatar; }
    // The line's widget; nullptr for a third line that is not shown.
    ContactPickerLine *line(int number) const;
    // "selected" or "unselected" for the selection circle, else the symbol's name.
    QString trailingMark() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Look m_look;
    std::function<void()> m_onTap;
    ContactAvatar *m_avatar = nullptr;
    ContactPickerLine *m_lines[3] = {nullptr, nullptr, nullptr};
};
