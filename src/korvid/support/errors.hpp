#pragma once
// The base of korvid's named errors, the outcomes a command raises to end with a status, and
// the stable class names shown or stored for errors.

#include <exception>
#include <stdexcept>
#include <string>

namespace korvid {

// Every named error of the system derives from this and reports a stable class name, so
// that results and what is stored can carry the class without the message (which may hold
// paths, URLs or response bodies). What a catch that keeps going logs is the rule
// "Fail-open" of docs/ARCHITECTURE.md, kept by support/fail_soft.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    [[nodiscard]] virtual const char* class_name() const noexcept { return "Error"; }
};

// A value from outside or a caller was refused ("ValueError").
class ValueError : public Error {
  public:
    using Error::Error;
    [[nodiscard]] const char* class_name() const noexcept override { return "ValueError"; }
};

// A document that is not JSON ("JSONDecodeError").
class JsonDecodeError : public ValueError {
  public:
    using ValueError::ValueError;
    [[nodiscard]] const char* class_name() const noexcept override { return "JSONDecodeError"; }
};

// A document that is not YAML ("YAMLError").
class YamlError : public Error {
  public:
    using Error::Error;
    [[nodiscard]] const char* class_name() const noexcept override { return "YAMLError"; }
};

// A usage error raised by a command: the host prints the command's usage line and one error
// line on stderr, and the process exits with 2.
class UsageError : public Error {
  public:
    using Error::Error;
    [[nodiscard]] const char* class_name() const noexcept override { return "UsageError"; }
};

// A failure whose message is written for a person: "Error: <message>" on stderr, exit 1.
class CommandError : public Error {
  public:
    using Error::Error;
    [[nodiscard]] const char* class_name() const noexcept override { return "CommandError"; }
};

// The base of named errors whose failures were always shown and stored under the class name
// "RuntimeError": a named class says what went wrong, and what leaves the program keeps its
// name.
class RuntimeFailure : public Error {
  public:
    using Error::Error;
    [[nodiscard]] const char* class_name() const noexcept override { return "RuntimeError"; }
};

// Ends the command with an exit status, after whatever it printed. Deliberately outside the
// std::exception family, so that no handler of ordinary errors can swallow it.
struct Exit {
    int code = 0;
};

// The stable class name of any error: named errors give their own; standard ones map to
// the familiar names (OSError, ValueError, KeyError, RuntimeError, MemoryError, ...).
[[nodiscard]] std::string error_class_name(const std::exception& error) noexcept;

// The operating system's own text for the errno an OSError carries ("No space left on
// device"), empty for every other error and for an OSError without an errno. It is never the
// error's message, which may name a path.
[[nodiscard]] std::string os_error_reason(const std::exception& error) noexcept;

// The class name of the exception in flight (inside a catch block), "Exception" when it is
// not a std::exception.
[[nodiscard]] std::string current_error_class_name() noexcept;

} // namespace korvid
