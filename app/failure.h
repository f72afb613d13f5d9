// How the command's code reports a failure: throw Failure, and main prints it
// as one "lattifold: ..." line and exits with its status.
#pragma once

#include <stdexcept>
#include <string>

enum ExitStatus : int { ExitOk = 0, ExitFailure = 1, ExitUsage = 2, ExitInterrupted = 130 };

struct Failure : std::runtime_error {
    int status;
    explicit Failure(const std::string& message, int exitStatus = ExitFailure)
        : std::runtime_error(message), status(exitStatus) {}
};

// A stop asked for with Ctrl-C: nothing to print, exit 130.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

[[noreturn]] inline void Fail(const std::string& message) { throw Failure(message); }
[[noreturn]] inline void FailUsage(const std::string& message) { throw Failure(message, ExitUsage); }
