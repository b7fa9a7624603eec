#include "InOutError.h"

#include <cerrno>

EInOutError::EInOutError(int errorCode, const QString &message)
    : std::runtime_error(message.toStdString())
    , m_errorCode(errorCode)
    , m_message(message)
{
}

EInOutError EInOutError::fromSystem(int errorCode, const QString &path)
{
    return EInOutError(errorCode, textOf(errorCode, path));
}

// Linux error numbers onto the texts users know from the Windows codes:
//   ENOENT                          -> 2 "The specified file was not found"
//   ENOTDIR, ENAMETOOLONG, ELOOP    -> 3 "Invalid file name - %s" (a directory of the
//                                        path is missing or not one, or the path is too long)
//   EMFILE, ENFILE                  -> 4 "Too many open files"
//   EACCES, EPERM, EROFS, EISDIR,
//   ETXTBSY                         -> 5 "File access denied"
//   anything else                   -> "I/O error %d" with the errno value
// A missing directory also gives ENOENT; FileSizeInBytes gives that case the text of ENOTDIR.
QString EInOutError::textOf(int errorCode, const QString &path)
{
    switch (errorCode) {
    case ENOENT:
        return QStringLiteral("The specified file was not found");
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return QStringLiteral("Invalid file name - %1").arg(path);
    case EMFILE:
    case ENFILE:
        return QStringLiteral("Too many open files");
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return QStringLiteral("File access denied");
    default:
        return QStringLiteral("I/O error %1").arg(errorCode);
    }
}
