/*
 * Starting and stopping are empty: neither alters the state nor emits changed().
 */
#include "SpeechManager.h"

SpeechManager::SpeechManager(QObject *parent)
    : QObject(parent)
{
}

void SpeechManager::startListening() {}

void SpeechManager::stopListening() {}
