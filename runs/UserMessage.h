#pragma once

#include <exception>

#include <QString>

// The text the window shows for a run that failed: first, in Polish, what
// happened and what to do, naming the file where there is one; then, after
// an empty line, the server's or the system's own text, kept for the
// administrator. A failure of a kind not known here keeps its own text as it
// is. `databasePath` is the run's database, named where the error names no file.

// Who reads the message: the window names its option boxes and its dialog,
// the command line its flags.
enum class MessageReader { Window, CommandLine };
struct MessageContext {
    MessageReader reader = MessageReader::Window;
    bool mendRan = false; // the failed run was a repair with mending
};

QString userMessage(const std::exception_ptr &failure, const QString &databasePath,
                    const MessageContext &context = {});

// True when the failure came before anything touched the database: no such
// file, a database in use, a path too long.
bool refusedBeforeTouching(const std::exception_ptr &failure, const QString &databasePath);

// True when the failure says the database file is damaged.
bool meansDamagedFile(const std::exception_ptr &failure, const QString &databasePath);

// Firebird's own words, labelled as such below the Polish part of a message:
// an English text with no label looked like the program's own.
QString firebirdText(const QString &serverText);

// A path as a shell takes it back: quoted when it holds anything but the plainest characters.
QString shellWord(const QString &path);
