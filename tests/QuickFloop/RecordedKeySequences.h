#pragma once
#include <QList>

// Key sequences as a person types them, played through each keyboard hook in
// its own event format, so both hooks are held to the same key logic.
namespace RecordedKeys {
enum class Key { RightSuper, LeftSuper, C };
struct Stroke {
    Key key;
    bool down;
    int atMs;
};
struct Sequence {
    const char *name;
    QList<Stroke> strokes;
    bool startsRecording;
    // Whether the sequence still means the same when played in real time on a
    // loaded machine (its timings are far from the 0.3 s and 0.4 s limits).
    bool playableInRealTime;
};

inline QList<Stroke> taps(Key key, std::initializer_list<std::pair<int, int>> presses)
{
    QList<Stroke> strokes;
    for (const auto &[down, up] : presses) {
        strokes.append({key, true, down});
        strokes.append({key, false, up});
    }
    return strokes;
}

inline QList<Sequence> sequences()
{
    using K = Key;
    QList<Sequence> list;
    list.append({"double tap", taps(K::RightSuper, {{0, 60}, {120, 180}}), true, true});
    list.append({"taps ending 0.39 s apart", taps(K::RightSuper, {{0, 100}, {400, 490}}), true, false});
    list.append({"taps ending 0.41 s apart", taps(K::RightSuper, {{0, 100}, {420, 510}}), false, false});
    list.append({"hold of exactly 0.3 s, then a tap", taps(K::RightSuper, {{0, 300}, {350, 400}}), false, false});
    list.append({"long hold, then a tap", taps(K::RightSuper, {{0, 900}, {960, 1020}}), false, true});
    QList<Stroke> between = taps(K::RightSuper, {{0, 60}});
    between += taps(K::C, {{100, 130}});
    between += taps(K::RightSuper, {{160, 220}});
    list.append({"another key between the taps", between, false, true});
    list.append({"left Super taps", taps(K::LeftSuper, {{0, 60}, {120, 180}}), false, true});
    list.append({"Super held as a modifier", QList<Stroke>{{K::RightSuper, true, 0}, {K::C, true, 40},
                                                           {K::C, false, 60}, {K::RightSuper, false, 80}}
                                                 + taps(K::RightSuper, {{140, 200}}),
                 false, true});
    return list;
}
} // namespace RecordedKeys
