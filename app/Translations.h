#pragma once

#include <QLocale>
#include <QString>

class QTranslator;

// Qt's own texts (the file dialog's labels and buttons, the standard context
// menus, the message boxes' buttons) in the language of `locale`, as the
// system's own dialogs speak the system's language. Loads Qt's base
// translation for the locale from `directory` (default: Qt's own) and
// installs it into the application, which owns it; null when there is none
// for the locale (the texts stay English). Call once the application object
// exists, before any widget.
QTranslator *installQtTranslations(const QLocale &locale = QLocale::system(), const QString &directory = {});

// Where Qt's translations are installed (Debian: qt6-translations-l10n).
QString qtTranslationsDirectory();
