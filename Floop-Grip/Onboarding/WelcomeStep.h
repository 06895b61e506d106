#pragma once
#include <QWidget>
#include <functional>

// The first page: the big heading, one paragraph and "Get Started".
class WelcomeStep : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeStep(std::function<void()> onNext, QWidget *parent = nullptr);
    std::function<void()> onNext;
};
