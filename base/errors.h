#pragma once

#include <stdexcept>
#include <string>

namespace vx {

/// Root of every error of the fpgaprog libraries that reaches a caller.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An argument outside what the operation accepts (bad digits, lengths, ranges).
class ValueError : public Error {
public:
    using Error::Error;
};

/// A data file that cannot be read as its format says; names the file and, where known, the line.
class FileFormatError : public Error {
public:
    FileFormatError(const std::string &file, int line, const std::string &what)
        : Error(file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what)
        , m_file(file)
        , m_line(line)
    {
    }
    const std::string &file() const { return m_file; }
    /// 1-based line number, 0 when the fault is not tied to one line.
    int line() const { return m_line; }

private:
    std::string m_file;
    int m_line;
};

/// The cable (or its access layer) failed, timed out or answered short.
class CableError : public Error {
public:
    using Error::Error;
};

/// A peer answered something the protocol does not allow.
class ProtocolError : public Error {
public:
    using Error::Error;
};

/// A stop request ended the operation.
class Terminated : public Error {
public:
    Terminated()
        : Error("Terminated")
    {
    }
};

} // namespace vx
