#pragma once

#include <cstdint>

#include <QString>

// The files one repack run works on, named at its start.
struct RepackNames {
    QString database;   // the database path, as the server will see it
    QString backupFile; // the temporary directory, the file name, extension ".fbk"
    QString safetyCopy; // the database path with ".kopia" appended
};

RepackNames repackNamesFor(const QString &databasePath, const QString &tempDirectory);

// The text after the last "/".
QString fileNamePart(const QString &path);
// The text up to and including the last "/"; empty without one.
QString directoryPart(const QString &path);
// The name with its extension (from its last dot, unless that dot starts the name) set to `extension`.
QString changeFileExtension(const QString &name, const QString &extension);

// "### ### ##0": three groups of three digit places, blanks kept between groups.
QString formatFileSize(std::int64_t size);
// "Rozmiar pliku " + the formatted size + " bajtów".
QString sizeLine(std::int64_t size);
