// The headers nearly every test compiles, once per kind of test: Qt Test's
// own (with its widget helpers in tests that link Qt Widgets, which is what
// QT_WIDGETS_LIB tells apart) over the headers the product shares.
#pragma once
#ifdef __cplusplus
#include "fg_pch.h"
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QProcess>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>
#ifdef QT_WIDGETS_LIB
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#endif
#endif
