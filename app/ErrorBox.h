#pragma once

#include <functional>

#include <QString>

#include "ProgramText.h"

// The modal error box: stop icon, the program title as caption, one OK button.
void showErrorBox(const QString &message);

// Runs a handler; an error that leaves it ends up in the error box and never
// reaches Qt's event loop. Returns false when the handler failed.
bool runHandler(const std::function<void()> &handler);
