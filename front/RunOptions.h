#pragma once

#include <span>

#include "Services.h"

// The six options of the repair action: the window's boxes and the command
// line's flags, in the window's order of tabbing.
struct RunOptionDef {
    TValidateOption option;
    const char *boxName; // the window's object name
    const char *caption; // the box's caption (UTF-8)
    const char *flag;    // the command line's flag, without its dashes
    bool initial;        // checked when the window opens; the command line's default
};

std::span<const RunOptionDef> runOptions();
// The options checked when the window opens; the command line's default.
TValidateOptions defaultValidateOptions();
