/*
 * Holds the six repair options in the window's tab order and derives the default option set from
 * the entries marked initial.
 */
#include "RunOptions.h"

namespace {

constexpr RunOptionDef table[] = {
    {TValidateOption::CheckDB, "c", "Sprawdzaj", "check", false},
    {TValidateOption::IgnoreChecksum, "ig", "Ignoruj sumy kontrolne", "ignore-checksums", true},
    {TValidateOption::MendDB, "m", "Naprawiaj ", "mend", true},
    {TValidateOption::ValidateDB, "v", "Walidacja", "validate", false},
    {TValidateOption::ValidateFull, "f", "Pełna walidacja", "full", false},
    {TValidateOption::LimboTransactions, "l", "Zawieszone transakcje", "limbo", false},
};

} // namespace

std::span<const RunOptionDef> runOptions()
{
    return table;
}

TValidateOptions defaultValidateOptions()
{
    TValidateOptions options;
    // With the table as it stands, the default is IgnoreChecksum together with MendDB; the other
    // four start unchecked.
    for (const RunOptionDef &def : table)
        if (def.initial)
            options |= def.option;
    return options;
}
