#pragma once

#include <stdexcept>
#include <string>

namespace ble {

/// Root of every error of the BLE side; what() is the text shown after "Error: ".
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The programming file cannot be opened or read.
class FileError : public Error {
public:
    using Error::Error;
};

/// A programming file whose content does not convert; names the file and the 1-based line.
class FormatError : public Error {
public:
    /// @param line 1-based line, 0 when the fault is not tied to one line.
    FormatError(const std::string &file, int line, const std::string &what)
        : Error(file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what)
        , m_file(file)
        , m_line(line)
    {
    }
    const std::string &file() const { return m_file; }
    int line() const { return m_line; }

private:
    std::string m_file;
    int m_line;
};

/// The BLE link failed: adapter missing, connection refused or lost, write rejected.
class TransportError : public Error {
public:
    using Error::Error;
};

/// The device did not answer within its bounded wait ("Error, Erasing timeout", unanswered page).
class TimeoutError : public Error {
public:
    using Error::Error;
};

/// A job tuple or queue item of the wrong shape, or a job that needs a connection without one.
class JobError : public Error {
public:
    using Error::Error;
};

/// The stop flag ended a wait that would otherwise go on.
class Terminated : public Error {
public:
    Terminated()
        : Error("Terminated")
    {
    }
    explicit Terminated(const std::string &what)
        : Error(what)
    {
    }
};

/// A job ended at one of its steps because it was asked to stop; not a failure of the job.
class Stopped : public Terminated {
public:
    Stopped()
        : Terminated("Stopped")
    {
    }
};

} // namespace ble
