#pragma once

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include <QString>

// Small helpers many tests share.
namespace testtext {

inline QString q(const std::filesystem::path &path)
{
    return QString::fromStdString(path.string());
}

// A file's bytes, read in one piece (byte by byte, tens of MB take seconds
// in the sanitizers' build); empty when it cannot be read.
inline std::string readBytes(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

} // namespace testtext

// Readable QStrings in test failure messages.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
